// velk: the command-line tool for keyed and indexed files. `velk help` lists
// the commands, `velk help CMD` explains one. Exit status 0 on success, 1
// when the file has a problem (check, rebuild, a missing record), 2 for a
// usage error or a failed library call (its error number and text on
// standard error).
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/velk/commands.h"

namespace velk::tool {
namespace {

void PrintOverview(std::FILE* out) {
  std::fprintf(out, "usage: velk COMMAND [ARGS]\n\ncommands:\n");
  for (const Command& command : Commands()) std::fprintf(out, "  velk %s\n", command.synopsis);
  std::fprintf(out,
               "\nEvery command takes --quiet (no progress bar) and --help; reports take --json.\n"
               "--server HOST:PORT [--tls [--ca FILE]] [--user NAME] [--secret-file FILE] works\n"
               "on a file server's files instead of local ones; the first line of the secret\n"
               "file is the password or token (check, rebuild and demo: local files only).\n"
               "`velk help COMMAND` explains one command.\n");
}

int Help(int argc, char** argv) {
  if (argc < 3) {
    PrintOverview(stdout);
    return kExitOk;
  }
  const Command* command = FindCommand(argv[2]);
  if (command == nullptr) UsageError(std::string("no such command: ") + argv[2]);
  std::printf("usage: velk %s\n\n%s\n", command->synopsis, command->help);
  return kExitOk;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    PrintOverview(stderr);
    return kExitFailure;
  }
  const std::string name = argv[1];
  if (name == "help" || name == "--help" || name == "-h") return Help(argc, argv);
  const Command* command = FindCommand(name);
  if (command == nullptr) UsageError("no such command: " + name + " (velk help lists them)");
  return command->run(argc - 1, argv + 1);
}

}  // namespace
}  // namespace velk::tool

int main(int argc, char** argv) {
  try {
    return velk::tool::Main(argc, argv);
  } catch (const velk::tool::ToolFailure& failure) {
    std::fflush(stdout);
    if (!failure.message.empty()) std::fprintf(stderr, "velk: %s\n", failure.message.c_str());
    return failure.status;
  }
}
