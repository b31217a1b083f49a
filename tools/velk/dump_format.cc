/*
 * Writes a file's parameters and records as lines of text and reads them back with strict checks.
 * A DumpReader is used in a fixed order: ReadHeader once, then NextRecord until it returns
 * nothing, because records are checked against the lengths and options the header gave. Both go
 * through ReadLine, which keeps the current line number, and faults in the text go to Malformed,
 * which puts that number in the message. Code that finds a fault elsewhere therefore moves the
 * number first.
 */
#include "tools/velk/dump_format.h"

#include <cstdlib>
#include <map>
#include <set>

#include "tools/velk/escape.h"

namespace velk::tool {
namespace {

constexpr char kMagic[] = "velk-dump 1";
// The trailing space is part of the marker, so what follows these 5 characters is the count
// itself.
constexpr char kEnd[] = "\\end ";

}  // namespace

void WriteDumpHeader(std::FILE* out, const FileLayout& layout) {
  std::fprintf(out,
               "%s\nkind %s\nrecord-length %u\nkey-length %u\nmax-records %u\nblock-kb %u\n"
               "options 0x%x\nseparator %u\nkeys %s\n\n",
               kMagic, layout.kind == 1 ? "keyed" : "indexed", layout.recordLength, layout.keyLength,
               layout.maxRecords, layout.blockKB, layout.options, layout.separator,
               Escape(layout.keys).c_str());
}

// Returns the line without its newline, which the caller adds. outsideKey must agree with the test
// in NextRecord, or the reader would look for a tab that was not written.
std::string RecordLine(const Record& record, bool outsideKey) {
  if (!outsideKey) return Escape(record.data);
  return Escape(record.key) + '\t' + Escape(record.data);
}

void WriteDumpEnd(std::FILE* out, uint64_t records) {
  std::fprintf(out, "%s%llu\n", kEnd, static_cast<unsigned long long>(records));
}

DumpReader::DumpReader(std::FILE* in, std::string name) : in_(in), name_(std::move(name)) {}

// getline allocates and grows the buffer with malloc, so it is released with free, not delete.
DumpReader::~DumpReader() { std::free(buffer_); }

void DumpReader::Malformed(const std::string& why) const {
  Fail(name_ + ":" + std::to_string(line_) + ": " + why + "; nothing was loaded");
}

// Returns false only at the end of the input; a read error fails the command instead, so it cannot
// pass for a short dump. The newline is required and removed, which catches a dump cut off in the
// middle of its last line.
bool DumpReader::ReadLine(std::string& text) {
  const ssize_t length = ::getline(&buffer_, &capacity_, in_);
  if (length < 0) {
    if (std::ferror(in_)) Fail(name_ + ": read error");
    return false;
  }
  ++line_;
  // Taking the length from getline keeps any zero bytes that a C string copy would stop at.
  text.assign(buffer_, size_t(length));
  if (text.empty() || text.back() != '\n') Malformed("the line does not end with a newline");
  text.pop_back();
  return true;
}

const FileLayout& DumpReader::ReadHeader() {
  std::string text;
  if (!ReadLine(text) || text != kMagic) Malformed(std::string("not a dump (the first line must be \"") + kMagic + "\")");
  static const std::set<std::string> kNames = {"kind",     "record-length", "key-length", "max-records",
                                                "block-kb", "options",       "separator",  "keys"};
  // Each field's value and line, so that a bad value names its own line.
  std::map<std::string, std::pair<std::string, uint64_t>> fields;
  while (true) {
    if (!ReadLine(text)) {
      // ReadLine does not count a line it could not read, so the number is moved on to where the
      // empty line should have been.
      ++line_;
      Malformed("the header has no empty line after it");
    }
    if (text.empty()) break;
    // Splits at the first space only, so a value may hold further spaces. "keys " with nothing
    // after it is valid and gives an empty value.
    const size_t space = text.find(' ');
    if (space == std::string::npos) Malformed("a header line must be NAME VALUE");
    const std::string name = text.substr(0, space);
    if (kNames.count(name) == 0) Malformed("unknown header line " + name);
    if (!fields.emplace(name, std::make_pair(text.substr(space + 1), line_)).second)
      Malformed("header line " + name + " given twice");
  }
  const uint64_t endOfHeader = line_;
  // Looks up a field and moves line_ back to where it stood, so a complaint about its value names
  // that line. A missing field is reported at the empty line that ends the header.
  auto take = [&](const char* name) {
    const auto found = fields.find(name);
    if (found == fields.end()) {
      line_ = endOfHeader;
      Malformed(std::string("the header has no ") + name + " line");
    }
    line_ = found->second.second;
    return found->second.first;
  };
  // ParseNumber knows nothing of the dump, so its failure is caught and raised again with the
  // input name and line.
  auto number = [&](const char* name, uint64_t max) {
    const std::string value = take(name);
    try {
      return unsigned(ParseNumber(name, value, max));
    } catch (const ToolFailure& failure) {
      Malformed(failure.message);
    }
  };
  const std::string kind = take("kind");
  if (kind != "keyed" && kind != "indexed") Malformed("kind must be keyed or indexed");
  layout_.kind = kind == "keyed" ? 1 : 2;
  layout_.recordLength = number("record-length", 64000);
  layout_.keyLength = number("key-length", 127);
  layout_.maxRecords = number("max-records", 2147483647);
  layout_.blockKB = number("block-kb", 63);
  layout_.options = number("options", 0xFFFF);
  layout_.separator = number("separator", 255);
  const std::optional<std::string> keys = Unescape(take("keys"));
  if (!keys) Malformed("the keys text has a bad escape");
  layout_.keys = *keys;
  line_ = endOfHeader;
  return layout_;
}

// Returns one checked record, or nothing once the end line has been confirmed. Reaching the end of
// the input without an end line is a failure, so a truncated dump is not taken for a complete one.
std::optional<Record> DumpReader::NextRecord() {
  std::string text;
  if (!ReadLine(text)) {
    ++line_;  // the fault is where the end line should be
    if (!ended_) Malformed("the dump stops before its end line");
    return std::nullopt;
  }
  if (ended_) Malformed("text after the end line");
  if (text.rfind(kEnd, 0) == 0) {
    const std::string count = text.substr(sizeof kEnd - 1);
    uint64_t expected = 0;
    try {
      expected = ParseNumber("end", count, UINT64_MAX);
    } catch (const ToolFailure&) {
      Malformed("the end line must be \\end N");
    }
    // A count that differs shows lost or added lines: "\end 3" after two records is refused.
    if (expected != records_)
      Malformed("the end line counts " + count + " records, the dump holds " + std::to_string(records_));
    ended_ = true;
    // Looks one line ahead, so trailing text is reported before the caller learns that the dump is
    // complete.
    if (ReadLine(text)) Malformed("text after the end line");
    return std::nullopt;
  }
  const bool outsideKey = layout_.kind == 1 && layout_.keyLength > 0;
  Record record;
  std::string_view data = text;
  if (outsideKey) {
    const size_t tab = text.find('\t');
    if (tab == std::string::npos) Malformed("a record needs its key, a tab and its data");
    const std::optional<std::string> key = Unescape(std::string_view(text).substr(0, tab));
    if (!key) Malformed("the key has a bad escape");
    // Sizes are compared after unescaping, so a byte written as \xHH counts as one. A key shorter
    // than the key length is accepted.
    if (key->size() > layout_.keyLength)
      Malformed("the key is " + std::to_string(key->size()) + " bytes, longer than the key length");
    record.key = *key;
    data = std::string_view(text).substr(tab + 1);
  }
  const std::optional<std::string> bytes = Unescape(data);
  if (!bytes) Malformed("the record has a bad escape");
  // Option 0x04, continued records, lifts the limit. With record-length 40, a record of 41 bytes
  // is refused unless that bit is set.
  if (bytes->size() > layout_.recordLength && (layout_.options & 0x04) == 0)
    Malformed("the record is " + std::to_string(bytes->size()) + " bytes, longer than the record length");
  record.data = *bytes;
  ++records_;
  return record;
}

}  // namespace velk::tool
