// Paths that clients send are confined to the data root: lexical escapes are
// refused before the engine sees them, and links that lead out are refused by
// the platform layer's resolution beneath the root, also when one is swapped
// in between two opens. Nothing outside the root is read, made or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "file_bytes.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

TEST(PathConfinement, EveryEscapeIsRefusedAndTouchesNothingOutside) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, outside, scratch;
  int local = 0;
  ASSERT_EQ(VelkCreateService(&local, nullptr, 0, 0, nullptr, nullptr, nullptr), 1);
  const std::string decoy = outside.File("decoy.dat");
  ASSERT_EQ(VelkFileCreate(local, decoy.c_str(), 1, 20, 0, 0, "[0:1:4]", 0, 1, 0), 1);
  ASSERT_EQ(VelkFileCreate(local, root.File("inside.dat").c_str(), 1, 20, 0, 0, "[0:1:4]", 0, 1, 0), 1);
  ASSERT_EQ(VelkDestroyService(local), 1);
  const std::vector<uint8_t> decoyBytes = ReadFileBytes(decoy, 0, 1 << 16);
  struct stat before {};
  ASSERT_EQ(::stat(decoy.c_str(), &before), 0);
  fs::create_symlink(decoy, root.File("link.dat"));
  fs::create_symlink(outside.path(), root.File("dir"));
  fs::create_directory(root.File("sub"));

  ServerProcess server(root.path(), scratch.path(), Transport::kPlain);
  const int service = server.Connect();
  ASSERT_NE(service, 0);
  const std::string up = "../" + fs::path(outside.path()).filename().string() + "/decoy.dat";
  const char* escapes[] = {"../x", "/etc/passwd", "a/../../x", up.c_str(), "sub/../../decoy.dat",
                           "link.dat", "dir/decoy.dat", "\\\\host\\share\\decoy.dat", "bad\001name",
                           "/proc/self/root/etc/passwd", "", "."};
  for (const char* path : escapes) {
    int handle = 0;
    EXPECT_EQ(VelkOpen(service, &handle, path, 0, nullptr, nullptr, 0), -11) << path;
    EXPECT_LT(VelkErase(service, path), 0) << path;
    EXPECT_LT(VelkFileCreate(service, path, 1, 20, 0, 0, "[0:1:4]", 0, 1, 0), 0) << path;
  }
  EXPECT_LT(VelkFileCreate(service, "dir/new.dat", 1, 20, 0, 0, "[0:1:4]", 0, 1, 0), 0);
  EXPECT_FALSE(fs::exists(outside.File("new.dat")));

  // A link swapped in between two opens of one name is refused at the second.
  int handle = 0;
  ASSERT_EQ(VelkOpen(service, &handle, ".//inside.dat", 0, nullptr, nullptr, 0), 20);
  ASSERT_EQ(VelkClose(handle), 1);
  fs::rename(root.File("inside.dat"), root.File("moved.dat"));
  fs::create_symlink(decoy, root.File("inside.dat"));
  EXPECT_EQ(VelkOpen(service, &handle, "inside.dat", 0, nullptr, nullptr, 0), -11);
  EXPECT_EQ(VelkOpen(service, &handle, "moved.dat", 0, nullptr, nullptr, 0), 20);
  EXPECT_EQ(VelkDestroyService(service), 1);

  struct stat after {};
  ASSERT_EQ(::stat(decoy.c_str(), &after), 0);
  EXPECT_EQ(ReadFileBytes(decoy, 0, 1 << 16), decoyBytes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velk::testing
