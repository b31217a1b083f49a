// velk create and velk info.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "tools/velk/commands.h"
#include "tools/velk/file_layout.h"
#include "tools/velk/free_space.h"
#include "tools/velk/raw_file.h"
#include "tools/velk/key_segments.h"
#include "velk.h"

namespace velk::tool {
namespace {

// The values are the short option letters themselves, so "--keys DEF" and "-K DEF" reach the same
// case. A new option needs a letter not used here, an entry in the long option list and its letter
// in the short option string.
enum CreateOption { kRecordLength = 'r', kKeyLength = 'k', kKeys = 'K', kIndexed = 'i', kMax = 'm',
                    kBlockKB = 'b', kOptions = 'O', kSeparator = 's', kLike = 'l' };

}  // namespace

// Collects the options into a FileLayout, or takes the whole layout from another file with --like,
// then creates the file from it. Parsing comes first, so a bad number or a wrong operand count
// ends the command before a session exists.
int RunCreate(int argc, char** argv) {
  CommonOptions common;
  FileLayout layout;
  std::string like;
  bool haveRecordLength = false, haveShape = false;
  const auto operands = ParseOptions(
      argc, argv, *FindCommand("create"),
      {{"record-length", required_argument, nullptr, kRecordLength},
       {"key-length", required_argument, nullptr, kKeyLength},
       {"keys", required_argument, nullptr, kKeys},
       {"indexed", no_argument, nullptr, kIndexed},
       {"max-records", required_argument, nullptr, kMax},
       {"block-kb", required_argument, nullptr, kBlockKB},
       {"options", required_argument, nullptr, kOptions},
       {"separator", required_argument, nullptr, kSeparator},
       {"like", required_argument, nullptr, kLike}},
      "r:k:K:im:b:O:s:l:", common,
      [&](int code, const char* value) {
        // Remembers that some option besides --like was given, in whatever order they came. The
        // conflict can only be judged after parsing, since --like may come first or last.
        haveShape = haveShape || code != kLike;
        switch (code) {
          case kRecordLength:
            // ParseNumber is given the upper limit, so the value fits unsigned and the cast loses
            // nothing. The limits here match those DumpReader::ReadHeader applies to the same
            // fields.
            layout.recordLength = unsigned(ParseNumber("--record-length", value, 64000));
            haveRecordLength = true;
            break;
          case kKeyLength: layout.keyLength = unsigned(ParseNumber("--key-length", value, 127)); break;
          case kKeys: layout.keys = value; break;
          // Kind 2 is an indexed file and kind 1 a keyed one.
          case kIndexed: layout.kind = 2; break;
          case kMax: layout.maxRecords = unsigned(ParseNumber("--max-records", value, 2147483647)); break;
          case kBlockKB: layout.blockKB = unsigned(ParseNumber("--block-kb", value, 63)); break;
          case kOptions: layout.options = unsigned(ParseNumber("--options", value, 0xFFFF)); break;
          case kSeparator: layout.separator = unsigned(ParseNumber("--separator", value, 255)); break;
          case kLike: like = value; break;
        }
      },
      1, 1);
  Session session(common);
  if (!like.empty()) {
    // Mixing is refused because the assignment below replaces the whole layout and would silently
    // drop the other options.
    if (haveShape) UsageError("--like takes every parameter from OTHER; give no other");
    Handle other(session, like, kOpenReadOnly);
    layout = ReadLayout(other);
  } else if (!haveRecordLength) {
    UsageError("create needs --record-length (or --like OTHER)");
  } else if (layout.kind == 1 && layout.keys.empty() && layout.keyLength > 0) {
    // A key kept outside the data is key 0 on its own.
    layout.keys = std::to_string(layout.keyLength);
  }
  // By now keys is filled in where it could be derived: --key-length 10 without --keys gives the
  // key text "10" for a keyed file. An explicit --keys text and an indexed layout pass through
  // unchanged.
  CreateFile(session, operands[0], layout);
  return kExitOk;
}

namespace {

// Formats seconds since 1970 in UTC, so the output does not depend on the machine's time zone: 0
// gives "1970-01-01 00:00:00 UTC". That is 23 characters, well within the buffer.
std::string TimeText(uint64_t seconds) {
  const std::time_t value = std::time_t(seconds);
  std::tm utc{};
  gmtime_r(&value, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

}  // namespace

// Gathers everything into a list of facts first and prints it afterwards, as JSON or as text, so
// both forms show the same facts in the same order. A fact added to the list appears in both
// without further work.
int RunInfo(int argc, char** argv) {
  CommonOptions common;
  const auto operands = ParseOptions(argc, argv, *FindCommand("info"), {}, "", common,
                                     [](int, const char*) {}, 1, 1);
  Session session(common);
  Handle handle(session, operands[0], kOpenReadOnly);
  const FileLayout layout = ReadLayout(handle);
  const bool keyed = layout.kind == 1;
  // The text is ready to print in either form; number only decides whether JSON writes it bare or
  // as a quoted string.
  struct Fact {
    std::string name;
    std::string text;  // as shown
    bool number;
  };
  std::vector<Fact> facts;
  // Values are widened to int64_t so that unsigned 32-bit counters above 2147483647 keep their
  // value instead of turning negative.
  auto add = [&](const std::string& name, int64_t value) { facts.push_back({name, std::to_string(value), true}); };
  auto addText = [&](const std::string& name, const std::string& text) { facts.push_back({name, text, false}); };
  addText("path", operands[0]);
  addText("kind", keyed ? "keyed" : "indexed");
  // Creation options are asked for keyed files only; an indexed file leaves flags at 0, and each
  // later use of flags is under a keyed test.
  const int flags = keyed ? handle.Info(VELK_INFO_CREATE_OPTIONS) : 0;
  if (keyed) addText("layout", (flags & 0x02) ? "map-based" : "fixed-record");
  add("record-length", layout.recordLength);
  add("record-count", handle.Info(VELK_INFO_RECORD_COUNT));
  add("max-records", layout.maxRecords);
  add("file-length", handle.Info(VELK_INFO_FILE_LENGTH));
  if (keyed) {
    add("key-length", layout.keyLength);
    add("block-kb", handle.Info(VELK_INFO_BLOCK_KB));
    add("fill-percent", handle.Info(VELK_INFO_FILL_PERCENT));
    char options[16];
    // Hexadecimal is not a valid JSON number, so the options go in as text: 66 is shown as "0x42".
    std::snprintf(options, sizeof options, "0x%x", flags);
    addText("options", options);
    // Info returns a signed int. The cast keeps a stamp with its top bit set positive, so -1 would
    // show as 4294967295.
    add("creation-stamp", uint32_t(handle.Info(VELK_INFO_CREATION_STAMP)));
  }
  const int separator = handle.Info(VELK_INFO_SEPARATOR);
  add("separator", separator);
  // The counters of the keyed header that no call reports (offsets of the
  // documented header; the update count is the one little-endian field).
  const std::string stored = session.remote() ? std::string() : RawBytes(operands[0], 0, 512);
  const auto* header = reinterpret_cast<const unsigned char*>(stored.data());
  // The raw header is read from the path on this machine, which means nothing for a file on a
  // remote server, so stored stays empty there. Requiring all 512 bytes keeps the offsets below,
  // up to byte 39, inside the buffer.
  if (keyed && !session.remote() && stored.size() == 512) {
    add("update-count", LittleEndian32(header + 36));
    add("end-of-file", BigEndian32(header + 32));
    add("free-chain", BigEndian32(header + 28));
    add("space-chain", BigEndian32(header + 24));
    const FreeSpace space = CountFreeSpace(operands[0], stored);
    add("free-blocks", int64_t(space.freeBlocks));
    // Deleted slots are reported for the fixed-record layout only, the one in which the map-based
    // bit is clear.
    if ((flags & VELK_CREATE_MAP_BASED) == 0) add("deleted-slots", int64_t(space.deletedSlots));
    add("free-bytes", int64_t(space.freeBytes));
    if (!space.complete) addText("free-space", "counted up to a damaged chain or map");
  }
  static const char* const kTimes[] = {"created", "written", "accessed"};
  // The index serves both as the selector for VelkGetFileTime and as the position in kTimes, so
  // the names must stay in that order. A time that cannot be read is left out, without failing the
  // command.
  for (int which = 0; which < 3; ++which) {
    uint64_t seconds = 0;
    if (VelkGetFileTime(handle.id(), &seconds, which) >= 0) addText(kTimes[which], TimeText(seconds));
  }
  // Stays empty for an indexed file, so the text output below prints no key lines for it.
  std::vector<KeyDescription> keys;
  if (keyed) {
    addText("keys", layout.keys);
    keys = DescribeKeys(handle, layout.keys);
  }
  if (common.json) {
    std::printf("{");
    // The separator goes before each item except the first, which avoids a trailing comma that
    // JSON forbids.
    for (size_t i = 0; i < facts.size(); ++i)
      std::printf("%s%s: %s", i ? ", " : "", Json::Quote(facts[i].name).c_str(),
                  facts[i].number ? facts[i].text.c_str() : Json::Quote(facts[i].text).c_str());
    if (keyed) {
      std::printf(", \"key-list\": [");
      for (size_t k = 0; k < keys.size(); ++k) {
        std::printf("%s{\"number\": %d, \"name\": %s, \"segments\": [", k ? ", " : "", keys[k].number,
                    Json::Quote(keys[k].name).c_str());
        for (size_t s = 0; s < keys[k].segments.size(); ++s) {
          const KeySegment& segment = keys[k].segments[s];
          // Field 255 marks a segment taken from the key kept outside the data. It is written as
          // the string "KEY", while other fields are bare numbers, so a reader of the JSON must
          // accept both types.
          std::printf("%s{\"field\": %s, \"offset\": %d, \"length\": %d, \"descending\": %s, \"flags\": %s}",
                      s ? ", " : "", segment.field == 255 ? "\"KEY\"" : std::to_string(segment.field).c_str(),
                      segment.offset, segment.length, segment.descending ? "true" : "false",
                      Json::Quote(segment.flags).c_str());
        }
        std::printf("]}");
      }
      std::printf("]");
    }
    std::printf("}\n");
    return kExitOk;
  }
  for (const Fact& fact : facts) std::printf("%-16s %s\n", fact.name.c_str(), fact.text.c_str());
  for (const KeyDescription& key : keys) {
    std::printf("key %-2d %s%s%s\n", key.number, key.name.empty() ? "" : "\"", key.name.c_str(),
                key.name.empty() ? "" : "\"");
    // The strings joined inside the call are temporaries that last until printf returns, so their
    // c_str() pointers are valid there but must not be kept.
    for (const KeySegment& segment : key.segments) {
      std::printf("  segment %-5s offset %-5d length %-4d %s%s\n",
                  segment.field == 255 ? "KEY" : ("field " + std::to_string(segment.field)).c_str() + 0,
                  segment.offset, segment.length, segment.descending ? "descending " : "",
                  segment.flags.empty() ? "" : ("flags " + segment.flags).c_str());
    }
  }
  return kExitOk;
}

}  // namespace velk::tool
