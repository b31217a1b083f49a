// The key definition text of file creation and the argument checks that
// decide, together with it, how a new keyed or indexed file is laid out.
//
// Pure functions: no file I/O, no library state. Thread safe. Failures raise
// velk::Error (base/error.h) with the error number named at each function;
// nothing is written to the caller's objects on failure.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "keyed/key_item_format.h"
#include "keyed/key_name.h"

namespace velk::keyed {

// The creation arguments as the caller gave them.
struct CreateArguments {
  int kind = 1;                  // 1 keyed file, 2 indexed file
  uint32_t recordLength = 0;     // at most 64,000
  uint32_t keyLength = 0;        // at most 127; keyed files only
  uint32_t maxRecords = 0;       // at most 2,147,483,647; 0 for no limit
  std::string_view keyDefinition;  // a null text is passed as empty
  uint32_t options = 0;
  uint32_t blockSizeKB = 0;      // at most 63; 0 lets the store choose
  uint8_t separator = 0;
};

// What the arguments and the key definition text decide about the new file:
// the fields of the store's creation parameters, plus the key names.
struct CreateDefinition {
  int kind = 0;                  // file type code: 2 keyed, 3 indexed
  int32_t records = 0;           // record limit, 0 for none
  uint16_t recordLength = 0;     // 256 for a map-based file given 0
  uint16_t keyLength = 0;        // may be set by the text's external key length
  // The items exactly as the header stores them: bytes 0..127 are the
  // header's KeyDescriptors, bytes 128..383 its second part (zero unless
  // fileFlags bit 1 is set).
  std::array<uint8_t, items::kAreaBytes> keyDescriptors{};
  uint8_t fillPercent = 0;
  uint8_t fileFlags = 0;         // as requested; the store adds bit 6
  uint8_t blockSizeKB = 0;       // requested size in KB, 0 for the store's choice
  uint8_t separator = 0;         // SeparatorByte
  uint8_t extraFlags = 0;
  int itemCount = 0;             // items produced, without the end item
  int keyCount = 0;              // keys 0 .. keyCount - 1 exist
  // Every non-empty name of the text, in the order met; a key may appear
  // more than once, and the last of its names is the one that stays.
  std::vector<KeyName> keyNames;
};

// The checks made before a creation is sent anywhere (to the local store or
// to a file server), in this order: kind not 1 or 2 (99); an indexed file
// with a key length (13); key length above 127, record length above 64,000,
// block size above 63 or record limit above 2,147,483,647 (41); option bit
// 0x01 or 0x08 (195).
void CheckCreateArguments(const CreateArguments& arguments);

// Runs CheckCreateArguments, then the option bits, then parses the key
// definition text and applies the block size, separator, fit and limit rules
// of a local creation. Errors: those of CheckCreateArguments; 32 for option
// conflicts and unsupported block sizes; 13 for a key definition given to an
// indexed file; for the text: 20 an unexpected character, 46 a text that ends
// too early or a key name longer than 255 bytes, 41 a number out of range,
// 75 an invalid hexadecimal null byte, 80 a bad key name, flag conflict,
// second automatically numbered segment, segment beyond the record length,
// advanced flag on a fixed-record file, more than 16 keys or 96 items.
// Never reads outside `arguments.keyDefinition`.
CreateDefinition ParseKeyDefinition(const CreateArguments& arguments);

// The name that stays for each key (the last one given), in ascending key
// number.
std::vector<KeyName> LastKeyNames(const std::vector<KeyName>& names);

// The block size the store chooses for a new keyed file described by
// `definition`, as BlockSizeCode ((size - 1024) / 1024).
int BlockSizeCodeFor(const CreateDefinition& definition);

// The total entry length of every key of the definition (KeyEntryTotals of
// its items), as a new file's CreateParameters carry them.
std::vector<uint32_t> KeyEntryTotals(const CreateDefinition& definition);

}  // namespace velk::keyed
