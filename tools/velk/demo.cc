// velk demo: creates, fills, reads, trims and verifies a keyed file in a
// fresh directory, reporting each step.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "verify/file_verifier.h"
#include "tools/velk/commands.h"
#include "velk.h"

namespace velk::tool {
namespace {

// Prints one step's outcome and hands the code back unchanged, so a call can be reported and
// tested in one expression. Negative codes are failures; zero and above count as success.
int Report(const char* step, int code) {
  if (code >= 0) {
    std::printf("%-28s ok (%d)\n", step, code);
  } else {
    char text[128] = "";
    size_t size = sizeof text;
    VelkGetError(code, text, &size);
    std::printf("%-28s failed (%d): %s\n", step, code, text);
  }
  return code;
}

// Exit status 0 for a sound file, 1 for a damaged or unreadable one.
int Verify(const char* path) {
  // The report may list fewer problems than it counted, so the remainder is given as a number: 250
  // counted with 200 listed prints "50 more problems".
  const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(path, 200);
  if (report.ok) {
    std::printf("%s: ok\n", path);
    return 0;
  }
  for (const std::string& problem : report.problems) std::printf("%s: %s\n", path, problem.c_str());
  if (report.problemCount > report.problems.size()) {
    std::printf("%s: %zu more problems\n", path, report.problemCount - report.problems.size());
  }
  return 1;
}

// A keyed file in a fresh directory: 1,000 records with a 10-byte outside
// key and an alternate key in the data, read back by key and in order,
// half of them removed, then checked by the verifier.
int Demo() {
  if (Report("VelkLibInit", VelkLibInit(0)) < 0) return 1;
  int service = 0;
  if (Report("VelkCreateService (local)",
             VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr)) < 0)
    return 1;
  std::printf("service number               %d\n", service);

  // Must be a writable array, because mkdtemp replaces the X characters in place with the unique
  // name.
  char directory[] = "/tmp/velk-demo-XXXXXX";
  if (mkdtemp(directory) == nullptr) return 1;
  const std::string path = std::string(directory) + "/customers.vk";
  // 0x42 combines two creation options: 0x40, no field separator, and 0x02, map-based.
  if (Report("VelkFileCreate (keyed)",
             VelkFileCreate(service, path.c_str(), 1, 40, 10, 0, "10,[0:1:8]", 0x42, 0, 0)) < 0)
    return 1;
  int handle = 0;
  if (Report("VelkOpen", VelkOpen(service, &handle, path.c_str(), 0, nullptr, nullptr, 0)) < 0) return 1;

  constexpr int kRecords = 1000;
  int failures = 0;
  for (int i = 0; i < kRecords; ++i) {
    char key[11], data[41] = {};
    // 7919 shares no factor with 1000, so the keys cover 0 to 999 once each in scattered order: 0,
    // 919, 838 and so on. This makes the later in-order read a real test of the key order.
    std::snprintf(key, sizeof key, "%010d", (i * 7919) % kRecords);
    // The text takes 28 bytes and the zeroed array pads it to the 40 written. The first 8 bytes,
    // such as CITY0007, repeat every 50 records, so 20 records share each value.
    std::snprintf(data, sizeof data, "CITY%04d customer %010d", i % 50, (i * 7919) % kRecords);
    DataRef keyRef = {10, key};
    DataRef record = {40, data};
    if (VelkKeyWrite(handle, &record, &keyRef, 0) != 1) ++failures;
  }
  std::printf("%-28s %d records, %d failures\n", "VelkKeyWrite", kRecords, failures);

  char key[11] = "0000000500";
  DataRef keyRef = {10, key};
  DataRef found = {0, nullptr};
  if (Report("VelkKeyRead 0000000500", VelkKeyRead(handle, &found, &keyRef, 0, 0)) >= 0)
    std::printf("  record                     %.*s\n", int(found.length), static_cast<char*>(found.data));

  int inOrder = 0;
  DataRef record = {0, nullptr};
  // The first call positions at the start and VelkRead steps on from there. Any negative code ends
  // the loop, so an early error shows up as a count below 1000 and fails the final test.
  for (int code = VelkRecordRead(handle, &record, 1, 0, 0); code >= 0; code = VelkRead(handle, &record, 0))
    ++inOrder;
  std::printf("%-28s %d records in key order\n", "VelkRecordRead/VelkRead", inOrder);

  int removed = 0;
  for (int i = 0; i < kRecords; i += 2) {
    // keyRef still points at this buffer, so rewriting the digits is enough to select the next
    // record. The even keys 0 to 998 are 500 removals.
    std::snprintf(key, sizeof key, "%010d", i);
    if (VelkKeyRemove(handle, &keyRef) == 1) ++removed;
  }
  std::printf("%-28s %d records removed\n", "VelkKeyRemove", removed);
  int count = 0;
  if (Report("VelkGetFileInfo (records)", VelkGetFileInfo(handle, 2, &count)) >= 0)
    std::printf("  records left               %d\n", count);
  if (Report("VelkClose", VelkClose(handle)) < 0) return 1;

  // Runs after VelkClose, so the verifier reads a file the demo no longer holds open, and before
  // VelkErase removes it. The result is kept so that cleanup happens even for a damaged file.
  const int verified = Verify(path.c_str());
  if (Report("VelkErase", VelkErase(service, path.c_str())) < 0) return 1;
  // rmdir removes only an empty directory, so it has to follow the erase.
  rmdir(directory);
  if (Report("VelkDestroyService", VelkDestroyService(service)) < 0) return 1;
  if (Report("VelkLibShutDown", VelkLibShutDown()) < 0) return 1;
  // A clean run of the calls is not enough: the verifier and all the counts must agree as well.
  return verified == 0 && failures == 0 && inOrder == kRecords && removed == kRecords / 2 ? 0 : 1;
}

}  // namespace

int RunDemo(int argc, char** argv) {
  CommonOptions common;
  ParseOptions(argc, argv, *FindCommand("demo"), {}, "", common, [](int, const char*) {}, 0, 0);
  // Checked before Demo runs, since the demo works on a local service and a local directory.
  RequireLocal(common, "demo");
  return Demo();
}

}  // namespace velk::tool
