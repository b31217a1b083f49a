/*
 * Parses one command's arguments with getopt_long. The options shared by the commands are appended
 * to the command's own table and stored in common, while other codes go to the handle callback in
 * the order they are met. What is left over is checked against the operand limits and returned.
 */
#include <cstdio>

#include "tools/velk/commands.h"

namespace velk::tool {
namespace {

// These lie above any character value, so they cannot collide with short option letters or with
// the '?' and ':' that getopt_long returns. A command's own long options must avoid them too.
constexpr int kQuiet = 1000, kJson = 1001, kHelp = 1002, kServer = 1003, kTls = 1004, kCa = 1005, kUser = 1006,
              kSecretFile = 1007;

}  // namespace

std::vector<std::string> ParseOptions(int argc, char** argv, const Command& command,
                                      std::vector<option> options, const char* shortOptions,
                                      CommonOptions& common,
                                      const std::function<void(int code, const char* value)>& handle,
                                      size_t minOperands, size_t maxOperands) {
  options.push_back({"quiet", no_argument, nullptr, kQuiet});
  options.push_back({"json", no_argument, nullptr, kJson});
  options.push_back({"help", no_argument, nullptr, kHelp});
  options.push_back({"server", required_argument, nullptr, kServer});
  options.push_back({"tls", no_argument, nullptr, kTls});
  options.push_back({"ca", required_argument, nullptr, kCa});
  options.push_back({"user", required_argument, nullptr, kUser});
  options.push_back({"secret-file", required_argument, nullptr, kSecretFile});
  // getopt_long finds the end of the table by this zero entry, so it has to stay last.
  options.push_back({nullptr, 0, nullptr, 0});
  const std::string usage = std::string("usage: velk ") + command.synopsis;
  // getopt_long keeps its place in globals; each command parses from the start.
  optind = 0;
  // Silences getopt_long's own messages; the '?' and ':' cases report the error together with the
  // usage line.
  opterr = 0;
  // The leading colon makes a missing value come back as ':' instead of '?', which keeps the two
  // messages apart.
  const std::string shorts = std::string(":") + shortOptions;
  int code;
  while ((code = getopt_long(argc, argv, shorts.c_str(), options.data(), nullptr)) != -1) {
    switch (code) {
      case kQuiet:
        common.quiet = true;
        break;
      case kJson:
        common.json = true;
        break;
      case kServer:
        common.server = optarg;
        break;
      case kTls:
        common.tls = true;
        break;
      case kCa:
        common.ca = optarg;
        break;
      case kUser:
        common.user = optarg;
        break;
      case kSecretFile:
        common.secretFile = optarg;
        break;
      case kHelp:
        std::printf("%s\n\n%s\n", usage.c_str(), command.help);
        // Thrown rather than returned, so that the command does not go on to run; main prints
        // nothing for an empty message and exits with this status.
        throw ToolFailure{kExitOk, ""};
      case '?':
        UsageError("unknown option " + std::string(argv[optind - 1]) + "\n" + usage);
      case ':':
        UsageError("option " + std::string(argv[optind - 1]) + " needs a value\n" + usage);
      default:
        handle(code, optarg);
    }
  }
  // By default GNU getopt_long has moved the operands behind the options by now, so they may be
  // mixed on the command line.
  std::vector<std::string> operands(argv + optind, argv + argc);
  if (operands.size() < minOperands || operands.size() > maxOperands) UsageError(usage);
  return operands;
}

}  // namespace velk::tool
