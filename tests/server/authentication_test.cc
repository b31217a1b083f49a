// Set-up checks with auth = password: credentials made by `velk-server
// hash-password`, the right and wrong secrets, a read-only user, throttling
// of an address after repeated failures, and a configuration check that
// refuses a credentials file others can read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "server/credentials_file.h"
#include "server/server_process.h"
#include "temp_dir.h"
#include "velk.h"

namespace velk::testing {
namespace {

TEST(Authentication, PasswordsRolesAndThrottling) {
  ASSERT_EQ(VelkLibInit(1), 1);
  TempDir root, scratch;
  const std::string alice = HashLine(scratch, "alice", "first secret");
  std::string bob = HashLine(scratch, "bob", "second");
  ASSERT_EQ(alice.rfind("alice:$scrypt$32768$8$1$", 0), 0u) << alice;
  EXPECT_EQ(alice.find("first secret"), std::string::npos);
  ASSERT_EQ(bob.substr(bob.size() - 3), ":rw");
  bob.replace(bob.size() - 2, 2, "ro");
  const std::string users = scratch.File("users");
  std::ofstream(users) << alice << "\n" << bob << "\n";
  ::chmod(users.c_str(), 0644);
  const std::string check = std::string(VELK_SERVER_PATH) + " --check-config --data-root " + root.path() +
                            " --listen 127.0.0.1:0 --auth password --credentials " + users + " 2>/dev/null";
  EXPECT_NE(std::system(check.c_str()), 0);  // readable by others: refused
  ::chmod(users.c_str(), 0600);
  EXPECT_EQ(std::system((check + " >/dev/null").c_str()), 0);

  ServerProcess server(root.path(), scratch.path(), Transport::kPlain,
                       {"--auth", "password", "--credentials", users});
  const int writer = server.Connect("alice", "first secret");
  ASSERT_NE(writer, 0);
  EXPECT_EQ(VelkFileCreate(writer, "f.dat", 1, 10, 0, 0, "[0:1:4]", 0, 1, 0), 1);
  const int reader = server.Connect("bob", "second");
  ASSERT_NE(reader, 0);
  EXPECT_EQ(VelkFileCreate(reader, "g.dat", 1, 10, 0, 0, "[0:1:4]", 0, 1, 0), -62);
  int handle = 0;
  ASSERT_GE(VelkOpen(reader, &handle, "f.dat", 0, nullptr, nullptr, 0), 0);  // opened read-only
  DataRef record{4, const_cast<char*>("abcd")};
  EXPECT_EQ(VelkWrite(handle, &record, 0), -14);
  EXPECT_EQ(VelkErase(reader, "f.dat"), -62);
  EXPECT_EQ(VelkDestroyService(reader), 1);
  EXPECT_EQ(VelkDestroyService(writer), 1);

  // Wrong, unknown and missing secrets, then the address is shut out for a
  // while, even with the right password.
  EXPECT_EQ(server.Connect("alice", "first secreT"), 0);
  EXPECT_EQ(server.Connect("carol", "first secret"), 0);
  EXPECT_EQ(server.Connect("alice", nullptr), 0);
  EXPECT_EQ(server.Connect(nullptr, nullptr), 0);
  EXPECT_EQ(server.Connect("alice", ""), 0);
  EXPECT_EQ(server.Connect("alice", "first secret"), 0);
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace velk::testing
