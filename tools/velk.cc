// velk: the command-line tool.
//   velk demo          initialises the library, creates a local service and
//                      reports each step
//   velk verify FILE   walks a keyed file and reports every broken invariant
#include <cstdio>
#include <cstring>

#include "keyed/file_verifier.h"
#include "velk.h"

namespace {

int Report(const char* step, int code) {
  if (code >= 0) {
    std::printf("%-28s ok (%d)\n", step, code);
  } else {
    char text[128];
    size_t size = sizeof text;
    VelkGetError(code, text, &size);
    std::printf("%-28s failed (%d): %s\n", step, code, text);
  }
  return code;
}

int Demo() {
  if (Report("VelkLibInit", VelkLibInit(0)) < 0) return 1;
  int service = 0;
  if (Report("VelkCreateService (local)", VelkCreateService(&service, nullptr, 0, 0, nullptr, nullptr, nullptr)) < 0)
    return 1;
  std::printf("service number               %d\n", service);
  int value = 0;
  if (Report("VelkGetLibOption 4", VelkGetLibOption(service, 4, &value)) >= 0)
    std::printf("block buffers per file       %d\n", value);
  if (Report("VelkDestroyService", VelkDestroyService(service)) < 0) return 1;
  if (Report("VelkLibShutDown", VelkLibShutDown()) < 0) return 1;
  return 0;
}

// Exit status 0 for a sound file, 1 for a damaged or unreadable one.
int Verify(const char* path) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return Demo();
  if (argc == 3 && std::strcmp(argv[1], "verify") == 0) return Verify(argv[2]);
  std::fprintf(stderr, "usage: velk demo\n       velk verify FILE\n");
  return 2;
}
