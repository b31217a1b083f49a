// velk get, put, del and scan: single records from the command line.
#include <cstdio>
#include <string>

#include "tools/velk/commands.h"
#include "tools/velk/dump_format.h"
#include "tools/velk/record_reader.h"
#include "tools/velk/record_writer.h"
#include "velk.h"

namespace velk::tool {
namespace {

constexpr int kNotFound = VELK_CODE(VELK_E_NOT_FOUND);
constexpr int kPlainRead = VELK_READ_PLAIN;

// The kind is tested first, so the key length is asked for only on a keyed file. Files of other
// kinds give false.
bool OutsideKey(const Handle& handle) { return handle.Info(VELK_INFO_KIND) == VELK_KIND_KEYED && handle.Info(VELK_INFO_KEY_LENGTH) > 0; }

void PrintLine(const Record& record, bool outsideKey) {
  const std::string line = RecordLine(record, outsideKey);
  // Written by length, so a zero byte inside the line would not cut it short.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

// A missing key is an ordinary outcome with its own message and kExitFileProblem. Other codes go
// through Check before the record is touched.
int RunGet(int argc, char** argv) {
  CommonOptions common;
  int keyNumber = 0;
  bool raw = false;
  const auto operands = ParseOptions(
      argc, argv, *FindCommand("get"),
      {{"key", required_argument, nullptr, 'k'}, {"raw", no_argument, nullptr, 'r'}}, "k:r", common,
      [&](int code, const char* value) {
        if (code == 'k') keyNumber = int(ParseNumber("--key", value, 15));
        if (code == 'r') raw = true;
      },
      2, 2);
  const std::string key = ParseBytes("KEY", operands[1]);
  Session session(common);
  Handle handle(session, operands[0], kOpenReadOnly);
  // Asked before the read: the record's bytes stay valid only until the
  // next call on the service.
  const bool outsideKey = OutsideKey(handle);
  DataRef record = {0, nullptr};
  // The reference borrows the buffer of key, so key must stay unchanged until the call returns.
  // DataRef, which also brings the record back, holds a non-const pointer, hence the cast.
  const DataRef keyRef = {int32_t(key.size()), const_cast<char*>(key.data())};
  const int code = VelkKeyRead(handle.id(), &record, &keyRef, keyNumber, kPlainRead);
  if (code == kNotFound) {
    std::fprintf(stderr, "velk: %s: no record with key %s\n", operands[0].c_str(), operands[1].c_str());
    return kExitFileProblem;
  }
  Check(code, "VelkKeyRead");
  // Raw output is the data bytes alone, without key or newline. They are written before any
  // further call on the service can end their validity.
  if (raw) {
    std::fwrite(record.data, 1, size_t(record.length), stdout);
    return kExitOk;
  }
  PrintLine(CopyRecord(handle, record, outsideKey), outsideKey);
  return kExitOk;
}

int RunPut(int argc, char** argv) {
  CommonOptions common;
  bool replace = false;
  const auto operands = ParseOptions(
      argc, argv, *FindCommand("put"), {{"replace", no_argument, nullptr, 'r'}}, "r", common,
      [&](int code, const char*) {
        if (code == 'r') replace = true;
      },
      1, 2);
  Record record;
  char buffer[65536];
  // Standard input is read to its end before the session starts, so the file is not held open
  // while input is awaited. Reads may come in pieces: 70000 bytes can arrive as 65536 and 4464,
  // and a result of 0 ends the loop.
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) record.data.append(buffer, got);
  Session session(common);
  Handle handle(session, operands[0], kOpenShared);
  const bool outsideKey = OutsideKey(handle);
  // The operand count must agree with where the file keeps its key. A file that is not keyed gives
  // false for outsideKey: with a KEY it is refused here, without one it passes and is refused by
  // the kind test below.
  if (outsideKey != (operands.size() == 2))
    UsageError(outsideKey ? operands[0] + " keeps its key outside the data: give KEY"
                          : operands[0] + " takes its keys from the data: give no KEY");
  // The second operand exists here, because the test above lets an outside-key file through only
  // with two operands.
  if (outsideKey) record.key = ParseBytes("KEY", operands[1]);
  if (handle.Info(VELK_INFO_KIND) != VELK_KIND_KEYED) UsageError("put needs a keyed file");
  const int code = RecordWriter(handle).Write(record, replace);
  if (code == kNotFound) {
    std::fprintf(stderr, "velk: %s: a record with that key exists (--replace replaces it)\n", operands[0].c_str());
    return kExitFileProblem;
  }
  Check(code, "writing the record");
  return kExitOk;
}

int RunDel(int argc, char** argv) {
  CommonOptions common;
  const auto operands =
      ParseOptions(argc, argv, *FindCommand("del"), {}, "", common, [](int, const char*) {}, 2, 2);
  const std::string key = ParseBytes("KEY", operands[1]);
  Session session(common);
  Handle handle(session, operands[0], kOpenShared);
  const DataRef keyRef = {int32_t(key.size()), const_cast<char*>(key.data())};
  // Removal takes no key number, unlike the read in RunGet.
  const int code = VelkKeyRemove(handle.id(), &keyRef);
  if (code == kNotFound) {
    std::fprintf(stderr, "velk: %s: no record with key %s\n", operands[0].c_str(), operands[1].c_str());
    return kExitFileProblem;
  }
  Check(code, "VelkKeyRemove");
  return kExitOk;
}

int RunScan(int argc, char** argv) {
  CommonOptions common;
  int keyNumber = 0;
  std::optional<std::string> from;
  bool reverse = false;
  uint64_t limit = UINT64_MAX;
  const auto operands = ParseOptions(
      argc, argv, *FindCommand("scan"),
      {{"key", required_argument, nullptr, 'k'},
       {"from", required_argument, nullptr, 'f'},
       {"reverse", no_argument, nullptr, 'r'},
       {"limit", required_argument, nullptr, 'n'}},
      "k:f:rn:", common,
      [&](int code, const char* value) {
        if (code == 'k') keyNumber = int(ParseNumber("--key", value, 15));
        if (code == 'f') from = ParseBytes("--from", value);
        if (code == 'r') reverse = true;
        if (code == 'n') limit = ParseNumber("--limit", value, UINT64_MAX);
      },
      1, 1);
  Session session(common);
  Handle handle(session, operands[0], kOpenReadOnly);
  // Only a key number other than 0 counts as asking for a key, so an explicit --key 0 is accepted
  // on files of every kind.
  if (handle.Info(VELK_INFO_KIND) != VELK_KIND_KEYED && (from || reverse || keyNumber != 0))
    UsageError("--key, --from and --reverse need a keyed file");
  const bool outsideKey = OutsideKey(handle);
  RecordReader reader(handle, keyNumber);
  std::optional<Record> record;
  if (reverse) {
    record = from ? reader.UpTo(*from) : reader.Last();
  } else {
    record = from ? reader.From(*from) : reader.First();
  }
  // The next record is fetched before the limit is tested again. With a limit of 2 and enough
  // records, two lines are printed and a third record is read but not shown; with a limit of 0 the
  // first is read and nothing is printed.
  for (uint64_t shown = 0; record && shown < limit; ++shown) {
    PrintLine(*record, outsideKey);
    record = reverse ? reader.Previous() : reader.Next();
  }
  return kExitOk;
}

}  // namespace velk::tool
