// velk dump, velk load and velk copy.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "tools/velk/commands.h"
#include "tools/velk/dump_format.h"
#include "tools/velk/file_layout.h"
#include "tools/velk/record_reader.h"
#include "tools/velk/record_writer.h"
#include "tools/velk/temporary_file.h"
#include "velk.h"

namespace velk::tool {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePointer = std::unique_ptr<std::FILE, FileCloser>;

// Writes every record of `from` in the order of `keyNumber` to `to`.
uint64_t CopyRecords(const Handle& from, int keyNumber, const Handle& to, const CommonOptions& common,
                     const char* label) {
  RecordReader reader(from, keyNumber);
  RecordWriter writer(to);
  Progress progress(common, label, uint64_t(from.Info(VELK_INFO_RECORD_COUNT)));
  uint64_t copied = 0;
  for (auto record = reader.First(); record; record = reader.Next()) {
    Check(writer.Write(*record), "writing record " + std::to_string(copied + 1) + " to " + to.path());
    progress.Step(++copied);
  }
  return copied;
}

// The length of a regular input, for a progress bar by bytes read; 0 (no
// bar) for a pipe.
uint64_t InputLength(std::FILE* in) {
  struct stat status{};
  if (::fstat(::fileno(in), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return uint64_t(status.st_size);
}

uint64_t InputPlace(std::FILE* in) {
  const long place = std::ftell(in);
  return place < 0 ? 0 : uint64_t(place);
}

}  // namespace

int RunDump(int argc, char** argv) {
  CommonOptions common;
  std::string output;
  int keyNumber = 0;
  const auto operands = ParseOptions(
      argc, argv, *FindCommand("dump"),
      {{"output", required_argument, nullptr, 'o'}, {"key", required_argument, nullptr, 'k'}}, "o:k:",
      common,
      [&](int code, const char* value) {
        if (code == 'o') output = value;
        if (code == 'k') keyNumber = int(ParseNumber("--key", value, 15));
      },
      1, 1);
  Session session(common);
  Handle handle(session, operands[0], kOpenReadOnly);
  const FileLayout layout = ReadLayout(handle);
  if (layout.kind == 2 && keyNumber != 0) UsageError("--key needs a keyed file");
  // A dump to a regular file is written beside it and renamed into place
  // when complete, so a failed dump leaves no partial one. Anything else that
  // exists (a device, a pipe, a symbolic link) is written through as it is:
  // renaming over it would replace it.
  std::unique_ptr<TemporaryFile> temporary;
  std::FILE* out = stdout;
  if (!output.empty()) {
    struct stat status{};
    const bool writeThrough = ::lstat(output.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
    if (!writeThrough) temporary = std::make_unique<TemporaryFile>(output);
    const std::string target = writeThrough ? output : temporary->path();
    out = std::fopen(target.c_str(), "wb");
    if (out == nullptr) Fail("cannot write " + target);
  }
  FilePointer closer(out == stdout ? nullptr : out);
  WriteDumpHeader(out, layout);
  RecordReader reader(handle, keyNumber);
  const bool outsideKey = layout.kind == 1 && layout.keyLength > 0;
  Progress progress(common, "dump", uint64_t(handle.Info(VELK_INFO_RECORD_COUNT)));
  uint64_t records = 0;
  for (auto record = reader.First(); record; record = reader.Next()) {
    const std::string line = RecordLine(*record, outsideKey);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    progress.Step(++records);
  }
  WriteDumpEnd(out, records);
  if (std::fflush(out) != 0 || std::ferror(out)) Fail("cannot write the dump");
  if (temporary) {
    closer.reset();
    temporary->Commit();
  }
  return kExitOk;
}

int RunLoad(int argc, char** argv) {
  CommonOptions common;
  const auto operands =
      ParseOptions(argc, argv, *FindCommand("load"), {}, "", common, [](int, const char*) {}, 1, 2);
  const std::string path = operands[0];
  const std::string inputName = operands.size() > 1 ? operands[1] : "standard input";
  FilePointer input;
  if (operands.size() > 1) {
    input.reset(std::fopen(operands[1].c_str(), "rb"));
    if (!input) Fail("cannot read " + operands[1]);
  }
  std::FILE* in = input ? input.get() : stdin;

  Session session(common);
  if (!session.FileExists(path)) {
    // A new file is built under a temporary name and renamed into place only
    // when every line has loaded: a failure leaves nothing behind.
    DumpReader reader(in, inputName);
    const FileLayout& layout = reader.ReadHeader();
    TemporaryFile temporary(path, &session);
    CreateFile(session, temporary.path(), layout);
    uint64_t loaded = 0;
    {
      Handle handle(session, temporary.path(), kOpenExclusive);
      RecordWriter writer(handle);
      Progress progress(common, "load", InputLength(in));
      while (auto record = reader.NextRecord()) {
        const int code = writer.Write(*record);
        if (code < 0)
          Fail(inputName + ":" + std::to_string(reader.line()) + ": the record was refused (" + ErrorText(code) +
               "); nothing was loaded");
        ++loaded;
        progress.Step(InputPlace(in));
      }
    }
    temporary.Commit(false);
    if (!common.quiet) std::fprintf(stderr, "velk: loaded %llu records into %s\n",
                                    static_cast<unsigned long long>(loaded), path.c_str());
    return kExitOk;
  }

  // An existing file: the whole dump is read and checked first (from a copy
  // when it comes from a pipe), so a malformed line stops the load before
  // the first record is written.
  std::unique_ptr<TemporaryFile> spool;
  if (!input) {
    spool = std::make_unique<TemporaryFile>("/tmp/velk-load");
    input.reset(std::fopen(spool->path().c_str(), "w+bx"));
    if (!input) Fail("cannot make a temporary copy of standard input");
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;)
      if (std::fwrite(buffer, 1, got, input.get()) != got) Fail("cannot copy standard input");
    in = input.get();
  }
  Handle handle(session, path, kOpenExclusive);
  const FileLayout target = ReadLayout(handle);
  {
    std::rewind(in);
    DumpReader check(in, inputName);
    const FileLayout& layout = check.ReadHeader();
    if (layout.kind != target.kind || layout.keyLength != target.keyLength ||
        layout.recordLength > target.recordLength)
      Fail(inputName + ": the dump's kind, key length or record length does not fit " + path +
           "; nothing was loaded");
    while (check.NextRecord()) {
    }
  }
  std::rewind(in);
  DumpReader reader(in, inputName);
  reader.ReadHeader();
  RecordWriter writer(handle);
  Progress progress(common, "load", InputLength(in));
  uint64_t loaded = 0;
  while (auto record = reader.NextRecord()) {
    progress.Step(InputPlace(in));
    const int code = writer.Write(*record);
    if (code < 0)
      Fail(inputName + ":" + std::to_string(reader.line()) + ": the record was refused (" + ErrorText(code) + "); " +
           std::to_string(loaded) + " records before it were loaded");
    ++loaded;
  }
  if (!common.quiet)
    std::fprintf(stderr, "velk: loaded %llu records into %s\n", static_cast<unsigned long long>(loaded),
                 path.c_str());
  return kExitOk;
}

int RunCopy(int argc, char** argv) {
  CommonOptions common;
  const auto operands =
      ParseOptions(argc, argv, *FindCommand("copy"), {}, "", common, [](int, const char*) {}, 2, 2);
  Session session(common);
  Handle source(session, operands[0], kOpenReadOnly);
  const FileLayout layout = ReadLayout(source);
  if (session.FileExists(operands[1])) Fail(operands[1] + " exists");
  TemporaryFile temporary(operands[1], &session);
  CreateFile(session, temporary.path(), layout);
  {
    Handle target(session, temporary.path(), kOpenExclusive);
    CopyRecords(source, 0, target, common, "copy");
  }
  temporary.Commit(false);
  return kExitOk;
}

}  // namespace velk::tool
