// velk check (and its older name velk verify) and velk rebuild.
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "verify/file_verifier.h"
#include "tools/velk/commands.h"
#include "tools/velk/file_layout.h"
#include "tools/velk/raw_file.h"
#include "tools/velk/record_reader.h"
#include "tools/velk/record_writer.h"
#include "tools/velk/temporary_file.h"
#include "velk.h"

namespace velk::tool {
namespace {

constexpr int kEndOfFile = VELK_CODE(VELK_E_END_OF_FILE);
constexpr int kNotFound = VELK_CODE(VELK_E_NOT_FOUND);
constexpr int kStorageOrder = VELK_STORAGE_ORDER;

// An indexed file is sound when its header names it, its record length is
// not 0 and the file holds every record its count names.
std::vector<std::string> IndexedProblems(const std::string& path, const std::string& header) {
  std::vector<std::string> problems;
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  const unsigned recordLength = unsigned(bytes[8]) << 8 | bytes[9];
  const int32_t count = int32_t(BigEndian32(bytes + 14));
  const int32_t limit = int32_t(BigEndian32(bytes + 10));
  struct stat status{};
  ::stat(path.c_str(), &status);
  if (header.size() < 512) problems.push_back("the header is cut short");
  if (recordLength == 0) problems.push_back("the record length is 0");
  if (count < 0) problems.push_back("the record count " + std::to_string(count) + " is negative");
  if (limit < 0) problems.push_back("the record limit " + std::to_string(limit) + " is negative");
  if (recordLength > 0 && count > 0) {
    const uint64_t needed = 512 + uint64_t(count) * recordLength;
    if (uint64_t(status.st_size) < needed)
      problems.push_back("the file is " + std::to_string(status.st_size) + " bytes, its " +
                         std::to_string(count) + " records need " + std::to_string(needed));
  }
  for (size_t i = 20; i < header.size(); ++i) {
    if (header[i] != 0) {
      problems.push_back("header byte " + std::to_string(i) + " is not zero");
      break;
    }
  }
  return problems;
}

void PrintProblems(const std::string& path, const std::vector<std::string>& problems, size_t total, bool json) {
  if (json) {
    std::printf("{\"path\": %s, \"ok\": %s, \"problem-count\": %zu, \"problems\": [", Json::Quote(path).c_str(),
                total == 0 ? "true" : "false", total);
    for (size_t i = 0; i < problems.size(); ++i)
      std::printf("%s%s", i ? ", " : "", Json::Quote(problems[i]).c_str());
    std::printf("]}\n");
    return;
  }
  if (total == 0) {
    std::printf("%s: ok\n", path.c_str());
    return;
  }
  for (const std::string& problem : problems) std::printf("%s: %s\n", path.c_str(), problem.c_str());
  if (total > problems.size()) std::printf("%s: %zu more problems\n", path.c_str(), total - problems.size());
}

}  // namespace

int RunCheck(int argc, char** argv) {
  CommonOptions common;
  const auto operands = ParseOptions(argc, argv, *FindCommand(argv[0]), {}, "", common,
                                     [](int, const char*) {}, 1, 1);
  RequireLocal(common, "check");
  const std::string& path = operands[0];
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) Fail(path + ": no such file");
  const std::string header = RawBytes(path, 0, 512);
  // The kind comes from the stored tag, not from an open, so that a file too
  // damaged to open is still checked and reported.
  const bool magic = header.size() >= 8 && (header.compare(0, 4, "[Dqe") == 0 ||
                                            header.compare(0, 4, "[Dqf") == 0 || header.compare(0, 4, "[Sbb") == 0);
  if (magic && header.compare(4, 4, "ind]") == 0) {
    const std::vector<std::string> problems = IndexedProblems(path, header);
    PrintProblems(path, problems, problems.size(), common.json);
    return problems.empty() ? kExitOk : kExitFileProblem;
  }
  // A live rollback journal beside the file is a call that never ended (its
  // process died): every user of the library puts the file back to its last
  // clean point before anything else, so the file is checked as they will
  // see it. The first operation that takes the header lock does it; a file
  // too damaged to open is checked as it is.
  if (::stat((path + ".vkj").c_str(), &status) == 0) {
    Session session;
    int handle = 0, place = 0;
    if (VelkOpen(session.service(), &handle, path.c_str(), 0, nullptr, nullptr, VELK_OPEN_SHARED) >= 0) {
      VelkGetRecordNumber(handle, &place, 0);
      VelkClose(handle);
    }
  }
  const keyed::VerifyReport report = keyed::VerifyKeyedFile(path, 200);
  PrintProblems(path, report.problems, report.ok ? 0 : std::max<size_t>(report.problemCount, 1), common.json);
  return report.ok ? kExitOk : kExitFileProblem;
}

namespace {

struct Failure {
  std::string where;
  std::string error;
};

// Reads every record of a keyed file in storage order, without the key
// trees, and hands each to `take` with its number and file offset. A record
// that cannot be read is reported and the walk goes on with the places after
// it.
class StorageWalk {
 public:
  StorageWalk(const Handle& handle, std::vector<Failure>& failures)
      : handle_(handle), failures_(failures), mapBased_((handle.Info(VELK_INFO_CREATE_OPTIONS) & 0x02) != 0),
        blockSize_(uint64_t(handle.Info(VELK_INFO_BLOCK_KB)) * 1024), fileLength_(uint64_t(uint32_t(handle.Info(VELK_INFO_FILE_LENGTH)))),
        slotSize_(std::max<uint64_t>(5, uint64_t(handle.Info(VELK_INFO_RECORD_LENGTH)) + uint64_t(handle.Info(VELK_INFO_KEY_LENGTH)) + 3)),
        outsideKey_(handle.Info(VELK_INFO_KEY_LENGTH) > 0) {}

  template <typename Take>
  void Run(Take take) {
    std::optional<int64_t> last;  // the record number last read
    while (true) {
      int64_t number = 0;
      const int code = VelkGetNextPosition(handle_.id(), kStorageOrder, &number);
      if (code == kEndOfFile) return;
      if (code >= 0 && ReadAt(number, take)) {
        last = number;
        continue;
      }
      if (code < 0)
        failures_.push_back({last ? "after record " + std::to_string(*last) : "at the first record", ErrorText(code)});
      // Step over the unreadable place: try the places after it one by one
      // until one reads, which the walk then goes on from.
      const std::optional<int64_t> next = Resync(code < 0 ? (last ? *last + 1 : 0) : number + 1, take);
      if (!next) return;
      last = next;
    }
  }

 private:
  template <typename Take>
  bool ReadAt(int64_t number, Take take) {
    DataRef record = {0, nullptr};
    const int code = VelkIndexRead(handle_.id(), &record, uint64_t(number), 1);
    if (code < 0) {
      if (code != kNotFound) failures_.push_back({"record " + std::to_string(number), ErrorText(code)});
      return false;
    }
    take(number, Offset(number), CopyRecord(handle_, record, outsideKey_));
    return true;
  }

  // The file offset of record number `number`.
  uint64_t Offset(int64_t number) const {
    return mapBased_ ? uint64_t(number) + 512 : 512 + blockSize_ + uint64_t(number) * slotSize_;
  }

  // In a fixed-record file, whether the slot of `number` overlaps a block
  // (which starts at a multiple of 512 with its type and its own address).
  bool OverlapsBlock(int64_t number) const {
    const uint64_t start = Offset(number), end = start + slotSize_;
    for (uint64_t at = start / 512 * 512; at < end; at += 512) {
      const std::string head = RawBytes(handle_.path(), at, 5);
      if (head.size() < 5) return false;
      const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
      if ((bytes[0] == 0x00 || bytes[0] == 0xFB || bytes[0] == 0xFE) && BigEndian32(bytes + 1) == at &&
          at + blockSize_ > start)
        return true;
    }
    return false;
  }

  template <typename Take>
  std::optional<int64_t> Resync(int64_t from, Take take) {
    for (int64_t number = from; Offset(number) < fileLength_; ++number) {
      if (mapBased_) {
        // Record blocks start at 512 + a multiple of B; their records are
        // slots 1..255 of the block's address.
        const uint64_t slot = uint64_t(number) % blockSize_;
        if (slot == 0) continue;
        if (slot > 255) {
          number += int64_t(blockSize_ - slot);
          continue;
        }
      }
      if (!mapBased_ && OverlapsBlock(number)) continue;
      if (ReadAt(number, take)) return number;
    }
    return std::nullopt;
  }

  const Handle& handle_;
  std::vector<Failure>& failures_;
  bool mapBased_;
  uint64_t blockSize_;
  uint64_t fileLength_;
  uint64_t slotSize_;
  bool outsideKey_;
};

}  // namespace

int RunRebuild(int argc, char** argv) {
  CommonOptions common;
  std::string output;
  const auto operands = ParseOptions(
      argc, argv, *FindCommand("rebuild"), {{"output", required_argument, nullptr, 'o'}}, "o:", common,
      [&](int code, const char* value) {
        if (code == 'o') output = value;
      },
      1, 1);
  RequireLocal(common, "rebuild");
  const std::string& path = operands[0];
  const bool inPlace = output.empty();
  Session session(common);
  std::vector<Failure> unreadable, refused;
  uint64_t recovered = 0;
  TemporaryFile temporary(inPlace ? path : output);
  {
    Handle source(session, path, kOpenReadOnly);
    const FileLayout layout = ReadLayout(source);
    CreateFile(session, temporary.path(), layout);
    Handle target(session, temporary.path(), kOpenExclusive);
    RecordWriter writer(target);
    Progress progress(common, "rebuild", uint64_t(uint32_t(source.Info(VELK_INFO_FILE_LENGTH))));
    if (layout.kind == 1) {
      StorageWalk(source, unreadable).Run([&](int64_t number, uint64_t offset, const Record& record) {
        const int code = writer.Write(record);
        if (code < 0) {
          refused.push_back({"record " + std::to_string(number), ErrorText(code)});
        } else {
          ++recovered;
        }
        progress.Step(offset);  // the walk goes through the file in storage order
      });
    } else {
      // An indexed file has no structure beyond its records: every record
      // the file holds is read back in place.
      RecordReader reader(source, 0);
      for (auto record = reader.First(); record; record = reader.Next()) {
        Check(writer.Write(*record), "VelkIndexWrite");
        ++recovered;
      }
    }
  }
  if (inPlace) {
    const std::string kept = path + ".damaged";
    if (std::rename(path.c_str(), kept.c_str()) != 0) Fail("cannot rename " + path + " to " + kept);
    // The rollback journal beside the file belongs to the damaged one.
    std::rename((path + ".vkj").c_str(), (kept + ".vkj").c_str());
    temporary.Commit();
  } else {
    temporary.Commit(false);
  }
  const std::string written = inPlace ? path : output;
  if (common.json) {
    auto list = [](const std::vector<Failure>& failures) {
      std::string text = "[";
      for (size_t i = 0; i < failures.size(); ++i)
        text += (i ? ", " : "") + std::string("{\"where\": ") + Json::Quote(failures[i].where) +
                ", \"error\": " + Json::Quote(failures[i].error) + "}";
      return text + "]";
    };
    std::printf("{\"path\": %s, \"output\": %s, \"recovered\": %llu, \"unreadable\": %s, \"refused\": %s}\n",
                Json::Quote(path).c_str(), Json::Quote(written).c_str(),
                static_cast<unsigned long long>(recovered), list(unreadable).c_str(), list(refused).c_str());
  } else {
    std::printf("%s: %llu records recovered into %s\n", path.c_str(), static_cast<unsigned long long>(recovered),
                written.c_str());
    if (inPlace) std::printf("%s: the damaged file is kept as %s.damaged\n", path.c_str(), path.c_str());
    for (const Failure& failure : unreadable)
      std::printf("%s: unreadable %s: %s\n", path.c_str(), failure.where.c_str(), failure.error.c_str());
    for (const Failure& failure : refused)
      std::printf("%s: not written %s: %s\n", path.c_str(), failure.where.c_str(), failure.error.c_str());
  }
  return unreadable.empty() && refused.empty() ? kExitOk : kExitFileProblem;
}

}  // namespace velk::tool
