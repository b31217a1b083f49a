// The commands of the velk tool. Each takes the arguments after its name
// (argv[0] is the command name, as getopt_long expects) and returns the exit
// status, or throws ToolFailure.
#pragma once

#include <getopt.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/velk/cli.h"

namespace velk::tool {

struct Command {
  const char* name;
  const char* synopsis;  // the usage line after "velk "
  const char* help;      // what `velk help NAME` adds below the usage line
  int (*run)(int argc, char** argv);
};

const std::vector<Command>& Commands();
const Command* FindCommand(const std::string& name);

// Parses the options of one command: `options` are its own long options
// (each with a short letter or a code of 256 and above) and `handle` takes
// each one found; --quiet, --json and --help are added to every command. The
// operands are returned. A wrong option or operand count is a usage error
// naming the command's usage line.
std::vector<std::string> ParseOptions(int argc, char** argv, const Command& command,
                                      std::vector<option> options, const char* shortOptions,
                                      CommonOptions& common,
                                      const std::function<void(int code, const char* value)>& handle,
                                      size_t minOperands, size_t maxOperands);

int RunCreate(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunDump(int argc, char** argv);
int RunLoad(int argc, char** argv);
int RunCheck(int argc, char** argv);
int RunRebuild(int argc, char** argv);
int RunCopy(int argc, char** argv);
int RunGet(int argc, char** argv);
int RunPut(int argc, char** argv);
int RunDel(int argc, char** argv);
int RunScan(int argc, char** argv);
int RunDemo(int argc, char** argv);

}  // namespace velk::tool
