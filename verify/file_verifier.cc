/*
 * Runs one verification of a keyed file and turns its outcome into a report. The header is decoded
 * first, since later steps take their geometry from its facts. The structure walks then claim
 * blocks and mark records in a shared context and record book, and the closing checks compare
 * those marks with the space maps or the record grid. The order of the steps is therefore part of
 * the result.
 */
#include "verify/file_verifier.h"

#include <cstring>
#include <string>
#include <new>
#include <vector>

#include "base/error.h"
#include "verify/verify_accounting.h"
#include "verify/verify_context.h"
#include "verify/verify_directory.h"
#include "verify/verify_fixed_layout.h"
#include "verify/verify_key_entries.h"
#include "verify/verify_key_rebuild.h"
#include "verify/verify_key_trees.h"
#include "verify/verify_records.h"
#include "verify/verify_space_maps.h"

namespace velk::keyed {
namespace {

using verify::Context;

// Returns early only while the header is not yet usable. After that, each check logs its own
// findings and the next one still runs, so one damaged structure does not hide problems in
// another.
void Run(Context& c, const std::string& path) {
  const int opened = c.reader.Open(path);
  if (opened < 0) {
    c.log.Add("file", "cannot be opened: " + std::string(std::strerror(-opened)));
    return;
  }
  // A file shorter than the header leaves the rest of the buffer zero. DecodeHeader is told how
  // many bytes are real, and an empty file reaches it with 0 and no read.
  uint8_t header[verify::header::kSize] = {};
  const size_t available = c.reader.mainLength() < static_cast<int64_t>(sizeof header)
                               ? static_cast<size_t>(c.reader.mainLength())
                               : sizeof header;
  if (available > 0 && c.reader.ReadMain(0, header, available) != verify::ReadStatus::kOk) {
    c.log.Add("header", "cannot be read: " + c.reader.lastFailure());
    return;
  }
  if (!verify::DecodeHeader(header, available, static_cast<uint64_t>(c.reader.mainLength()),
                            &c.facts, c.log)) {
    return;
  }
  const verify::FileFacts& f = c.facts;
  c.reader.SetLayout(f.mapped, f.blockSize, f.segmentCount);

  verify::RecordBook records(c);
  // Blocks are claimed by the structures that own them first (directory,
  // free chain, trees), so that the space maps and the record grid can then
  // be compared with what those structures hold.
  verify::CheckDirectory(c);
  if (!f.mapped) {
    verify::CheckFreeChain(c);
    verify::CheckDeletedChain(c, records);
  }
  const verify::KeyRebuilder rebuilder(c);
  verify::KeyEntryChecker entries(c, records, rebuilder);
  std::vector<verify::TreeWalk> walks;
  for (size_t k = 0; k < f.keys.size(); ++k) {
    if (!f.keys[k].usable) {
      // An empty walk holds the place of an unusable key, so that the index into walks stays the
      // key number.
      walks.emplace_back();
      continue;
    }
    walks.push_back(verify::WalkKeyTree(c, static_cast<int>(k), entries));
  }
  if (f.mapped) {
    verify::CheckSpaceMaps(c, records);
  } else {
    verify::CheckRecordGrid(c, records);
  }
  verify::CheckRecordAccounting(c, records, walks, entries, rebuilder);
}

}  // namespace

VerifyReport VerifyKeyedFile(const std::string& path, size_t problemLimit) {
  VerifyReport report;
  try {
    Context context(problemLimit);
    Run(context, path);
    report.problemCount = context.log.count();
    report.problems = context.log.TakeLines();
  } catch (const std::bad_alloc&) {
    // Problems logged before the exception are dropped with the context; the report then holds
    // this one line and a count of 1.
    report.problems.assign(1, "verifier: out of memory");
    report.problemCount = 1;
  } catch (const Error& e) {
    // Only a misuse inside the verifier raises; it must not escape.
    report.problems.assign(1, "verifier: internal error " + std::to_string(e.number()));
    report.problemCount = 1;
  }
  report.ok = report.problemCount == 0;
  return report;
}

}  // namespace velk::keyed
