/*
 * Keeps the tool's commands in one table and finds a row by name. Each row joins a name, a usage
 * line and help text to the function that runs the command. Command functions such as RunCreate
 * come back here for their own row and pass it to ParseOptions, which quotes the usage line in its
 * errors. The table is built on first use and stays constant afterwards.
 */
#include <cstring>

#include "tools/velk/commands.h"

namespace velk::tool {

// The local static is built on the first call, once even if several threads arrive together, and
// lives until the program exits. That lifetime is what lets FindCommand hand out pointers into the
// vector.
const std::vector<Command>& Commands() {
  // Values follow the field order of Command: name, synopsis, help, run. Names must stay unique
  // because the lookup stops at the first match, but two rows may share a function, as check and
  // verify do.
  static const std::vector<Command> commands = {
      {"create", "create FILE --record-length N [--key-length N] [--keys DEF] [--indexed]\n"
                 "            [--max-records N] [--block-kb N] [--options N] [--separator N]\n"
                 "       velk create FILE --like OTHER",
       "Creates a keyed file (or an indexed one with --indexed). --keys is the key definition\n"
       "text, e.g. 10,[0:1:8] (see velk(1)); --options the creation option\n"
       "bits (0x02 map-based, 0x04 continued records, 0x40 no field separator, ...);\n"
       "--like OTHER takes every parameter and the keys from the file OTHER.",
       RunCreate},
      {"info", "info FILE [--json]",
       "Shows the kind, layout, block size, record count and length, the keys with their\n"
       "segments, names and flags, the key layout text, the file's length, free space\n"
       "(free blocks, deleted record slots, free bytes) and update count, and its times.",
       RunInfo},
      {"dump", "dump FILE [-o OUT] [--key N]",
       "Writes the file as text: a header with the file's parameters and key layout text,\n"
       "then one line per record with every byte escaped, in key order (key 0 unless --key).\n"
       "`velk load` reads it back. The format is described in docs/dump-format.md.",
       RunDump},
      {"load", "load FILE [IN]",
       "Adds the records of a dump (IN, else standard input) to FILE, creating FILE from\n"
       "the dump's header when it does not exist. The whole dump is checked before the\n"
       "first record is written: a malformed line is named and nothing is loaded.",
       RunLoad},
      {"check", "check FILE [--json]",
       "Verifies every structure of a keyed file, or the header and length of an indexed\n"
       "file, and lists the problems found. Exit status 1 when there is any. A call left\n"
       "unfinished by a killed process is rolled back first, as any open would.",
       RunCheck},
      {"verify", "verify FILE", "The same as check.", RunCheck},
      {"rebuild", "rebuild FILE [-o OUT] [--json]",
       "Salvages a damaged file: reads every record it can reach in storage order, without\n"
       "the key trees, and writes them to a new file with the same layout (OUT, else FILE\n"
       "itself, the damaged file kept as FILE.damaged). Records that cannot be read are\n"
       "reported; exit status 1 when there were any.",
       RunRebuild},
      {"copy", "copy SRC DST",
       "Writes a compacted copy of SRC to the new file DST: same layout, records inserted in\n"
       "key order.",
       RunCopy},
      {"get", "get FILE KEY [--key N] [--raw]",
       "Prints the record with KEY in key N (0 unless given) as a dump line, or with --raw\n"
       "its data bytes alone. KEY is written as in dumps (\\xHH for any byte, \\\\ for a\n"
       "backslash). Exit status 1 when there is no such record.",
       RunGet},
      {"put", "put FILE [KEY] [--replace] < RECORD",
       "Writes the bytes of standard input as one record. KEY is needed for a file that keeps\n"
       "its key outside the record data. An existing record with the same primary key is\n"
       "refused unless --replace is given.",
       RunPut},
      {"del", "del FILE KEY", "Removes the record with primary key KEY. Exit status 1 when there is none.",
       RunDel},
      {"scan", "scan FILE [--key N] [--from KEY] [--reverse] [--limit N]",
       "Prints records as dump lines in the order of key N (0 unless given), from the first\n"
       "(or from KEY), ascending or with --reverse descending, at most N of them with --limit.",
       RunScan},
      {"demo", "demo",
       "Creates, fills, reads, trims and verifies a keyed file in a fresh directory under\n"
       "/tmp, reporting each step.",
       RunDemo},
  };
  return commands;
}

// Returns a pointer into the static table, not to be freed, or null for an unknown name. RunCreate
// and others dereference the result at once, so renaming a row means changing the string they pass
// as well.
const Command* FindCommand(const std::string& name) {
  // Comparing through std::string compares characters, not addresses. The match is exact and
  // case-sensitive: "inf" does not find info.
  for (const Command& command : Commands())
    if (name == command.name) return &command;
  return nullptr;
}

}  // namespace velk::tool
