#include "keyed/key_definition_text.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "base/error.h"
#include "store/block_size_choice.h"

namespace velk::keyed {
namespace {

using namespace items;

// Option bits of a creation.
constexpr uint32_t kOptionRefusedLow = 0x01;
constexpr uint32_t kOptionMapBased = 0x02;
constexpr uint32_t kOptionContinuedRecords = 0x04;
constexpr uint32_t kOptionRefusedHigh = 0x08;
constexpr uint32_t kOptionExtraBitSeven = 0x10;
constexpr uint32_t kOptionRefused = 0x20;
constexpr uint32_t kOptionNoSeparator = 0x40;
constexpr uint32_t kOptionSeparatorAndNone = 0x80;
constexpr uint32_t kOptionFileBitTwo = 0x100;

constexpr int kErrBadHex = 75;

constexpr int kKeyBudget = 240;
constexpr int kMaxKeys = 16;
constexpr uint32_t kMaxOffset = 3839;
constexpr uint32_t kMaxFieldLength = 127;
constexpr uint32_t kMaxFieldNumber = 254;
// A key name is stored behind a one-byte length in its directory entry.
constexpr size_t kMaxNameBytes = 255;
// Any number above this is out of range wherever the text holds one; reading
// saturates here so that a long run of digits cannot overflow.
constexpr uint32_t kNumberCeiling = 1000000;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int HexValue(unsigned char c) {
  if (IsDigit(c)) return c - '0';
  c = Upper(c);
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Reads the text from left to right. Looking at a character past the end is
// error 46, so no caller can read outside the text.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return position_ >= text_.size(); }

  unsigned char Peek() const {
    if (AtEnd()) RaiseError(kErrStringLength);
    return static_cast<unsigned char>(text_[position_]);
  }

  unsigned char Next() {
    const unsigned char c = Peek();
    ++position_;
    return c;
  }

  void Expect(unsigned char c) {
    if (Next() != c) RaiseError(kErrSyntax);
  }

  bool AheadIsNoCase(std::string_view word) const {
    return text_.size() - position_ >= word.size() &&
           EqualNoCase(text_.substr(position_, word.size()), word);
  }

  void Skip(size_t n) { position_ += n; }

  // A run of decimal digits; none reads as 0. At the end of the text the
  // number is 0 when `endReadsZero`, else error 46.
  uint32_t Number(bool endReadsZero = false) {
    if (AtEnd() && !endReadsZero) RaiseError(kErrStringLength);
    uint32_t value = 0;
    while (!AtEnd() && IsDigit(static_cast<unsigned char>(text_[position_]))) {
      value = std::min(kNumberCeiling, value * 10 + (text_[position_] - '0'));
      ++position_;
    }
    return value;
  }

  // The bytes up to the next `c`, which is consumed.
  std::string_view Until(unsigned char c) {
    const size_t start = position_;
    while (Next() != c) {
    }
    return text_.substr(start, position_ - 1 - start);
  }

 private:
  std::string_view text_;
  size_t position_ = 0;
};

using Item = std::array<uint8_t, kItemSize>;

struct ParseState {
  int key = 0;  // k
  int budget = kKeyBudget;
  bool autoSegmentSeen = false;
  uint32_t keyLength = 0;
  uint32_t largestEnd = 0;  // offset - 1 + length over the text's segments
  std::vector<Item> items;
  std::vector<KeyName> names;
};

struct SegmentFlags {
  uint16_t flags = 0;
  bool descending = false;
  uint8_t nullByte = 0;
  bool typeSeen = false;
};

void AddName(ParseState& state, std::string_view name) {
  if (name.empty()) return;
  if (name.size() > kMaxNameBytes) RaiseError(kErrStringLength);
  if (name[0] == '#') RaiseError(kErrInvalidKeyDefinition);
  for (const KeyName& listed : state.names) {
    if (EqualNoCase(listed.name, name)) RaiseError(kErrInvalidKeyDefinition);
  }
  state.names.push_back(KeyName{state.key, std::string(name)});
}

// The null byte after N or K: ":" and two hexadecimal digits, or 0.
uint8_t HexNullByte(TextReader& reader) {
  if (reader.Peek() != ':') return 0;
  reader.Skip(1);
  int value = 0;
  for (int i = 0; i < 2; ++i) {
    const int digit = HexValue(reader.Next());
    if (digit < 0) RaiseError(kErrBadHex);
    value = value * 16 + digit;
  }
  return static_cast<uint8_t>(value);
}

void SetType(SegmentFlags& f, uint16_t type) {
  if (f.typeSeen) RaiseError(kErrInvalidKeyDefinition);
  f.typeSeen = true;
  f.flags = static_cast<uint16_t>((f.flags & ~kTypeMask) | type);
}

// Flag letters up to (not including) the closing "]".
SegmentFlags ParseFlags(TextReader& reader, int key, uint32_t field, uint32_t length) {
  SegmentFlags f;
  for (;;) {
    const unsigned char c = Upper(reader.Peek());
    if (c == ']') return f;
    reader.Skip(1);
    switch (c) {
      case 'U': f.flags |= kUnique; break;
      case 'C': f.flags = static_cast<uint16_t>((f.flags | kUpper) & ~kLower); break;
      case 'L': f.flags = static_cast<uint16_t>((f.flags | kLower) & ~kUpper); break;
      case 'T': f.flags |= kAccents; break;
      case 'S': f.flags |= kReverse; break;
      case 'D': f.descending = true; break;
      case 'A': f.descending = false; break;
      case 'Z': f.flags |= kZeroEnds; break;
      case 'N':
        if (f.flags & kNullKey) RaiseError(kErrInvalidKeyDefinition);
        f.flags |= kNullSegment;
        f.nullByte = HexNullByte(reader);
        break;
      case 'K':
        if (f.flags & kNullSegment) RaiseError(kErrInvalidKeyDefinition);
        f.flags |= kNullKey;
        f.nullByte = HexNullByte(reader);
        break;
      case 'I':
        if (field != 0 || (length != 1 && length != 2 && length != 4) || f.typeSeen) {
          RaiseError(kErrInvalidKeyDefinition);
        }
        f.typeSeen = true;
        f.flags |= kAutoBinary | kReverse;
        break;
      case '+': SetType(f, kTypeZeroFilled); break;
      case '#': SetType(f, kTypeBlankFilled); break;
      case '-': SetType(f, kTypeSigned); break;
      case 'B':
        if (f.nullByte != 0) RaiseError(kErrInvalidKeyDefinition);
        SetType(f, kTypeBinary);
        if (reader.Peek() == '.') {
          reader.Skip(1);
          const unsigned char digit = reader.Next();
          if (!IsDigit(digit)) RaiseError(kErrInvalidKeyDefinition);
          f.nullByte = static_cast<uint8_t>(digit - '0');
        }
        break;
      case 'M': RaiseError(key == 0 ? kErrSyntax : kErrInvalidKeyDefinition);
      case '"': break;
      default: RaiseError(kErrSyntax);
    }
  }
}

// One "[...]" segment, from its "[" to its "]".
void ParseSegment(TextReader& reader, ParseState& state) {
  reader.Expect('[');
  if (reader.Peek() == '"') {
    reader.Skip(1);
    const std::string_view name = reader.Until('"');
    reader.Expect(':');
    AddName(state, name);
  }
  uint32_t field;
  uint32_t maxLength;
  if (state.keyLength != 0 && reader.AheadIsNoCase("KEY")) {
    reader.Skip(3);
    field = kOutsideKeyField;
    maxLength = state.keyLength;
  } else {
    field = reader.Number();
    if (field > kMaxFieldNumber) RaiseError(kErrRange);
    maxLength = kMaxFieldLength;
  }
  reader.Expect(':');
  const uint32_t offset = reader.Number();
  if (offset < 1 || offset > kMaxOffset) RaiseError(kErrRange);
  reader.Expect(':');
  const uint32_t length = reader.Number();
  if (length < 1 || length > std::min<uint32_t>(maxLength, static_cast<uint32_t>(state.budget))) {
    RaiseError(kErrRange);
  }
  state.budget -= static_cast<int>(length);
  if (state.budget < 0) RaiseError(kErrStringLength);  // held off by the check above

  SegmentFlags f;
  if (reader.Peek() == ':') {
    reader.Skip(1);
    f = ParseFlags(reader, state.key, field, length);
  }
  if ((f.flags & kTypeMask) == kTypeBinary &&
      (f.flags & (kUpper | kLower | kAccents | kReverse | kZeroEnds))) {
    RaiseError(kErrInvalidKeyDefinition);
  }
  const uint16_t type = f.flags & kTypeMask;
  if ((f.flags & kAutoBinary) || type == kTypeZeroFilled || type == kTypeBlankFilled) {
    if (state.autoSegmentSeen) RaiseError(kErrInvalidKeyDefinition);
    state.autoSegmentSeen = true;
  }

  const uint32_t start = offset - 1;
  state.largestEnd = std::max(state.largestEnd, start + length);
  state.items.push_back(Item{
      static_cast<uint8_t>((state.key & kKeyNumberMask) | ((start >> 8) << 4)),
      static_cast<uint8_t>(field), static_cast<uint8_t>(start & 0xFF),
      static_cast<uint8_t>(length | (f.descending ? kDescendingBit : 0))});
  if (f.flags != 0) {
    state.items.push_back(Item{kExtensionMark, static_cast<uint8_t>(f.flags & 0xFF),
                               static_cast<uint8_t>(f.flags >> 8), f.nullByte});
  }
  reader.Expect(']');
}

void NextKey(ParseState& state) {
  ++state.key;
  state.budget = kKeyBudget;
}

void ParseText(std::string_view text, ParseState& state) {
  TextReader reader(text);
  if (state.keyLength != 0) {
    state.items.push_back(Item{0x00, kOutsideKeyField, 0x00, static_cast<uint8_t>(state.keyLength)});
    NextKey(state);
  }
  // The prefix: the key length written as a number, unless the text starts
  // with a segment.
  if (reader.AtEnd() || reader.Peek() != '[') {
    if (reader.Number(/*endReadsZero=*/true) != state.keyLength) RaiseError(kErrSyntax);
    if (reader.AtEnd()) return;
    reader.Expect(',');
    if (reader.AtEnd()) return;
  }
  for (;;) {
    if (state.items.empty() && IsDigit(reader.Peek())) {
      const uint32_t length = reader.Number();
      if (length < 1 || length > kMaxFieldLength) RaiseError(kErrRange);
      state.keyLength = length;
      state.items.push_back(Item{0x00, kOutsideKeyField, 0x00, static_cast<uint8_t>(length)});
      NextKey(state);
      if (reader.AtEnd()) return;
      reader.Expect(',');
      continue;
    }
    ParseSegment(reader, state);
    if (reader.AtEnd()) {
      NextKey(state);
      return;
    }
    const unsigned char c = reader.Next();
    if (c == ',') {
      NextKey(state);
    } else if (c != '+') {
      RaiseError(kErrSyntax);
    }
  }
}

}  // namespace

void CheckCreateArguments(const CreateArguments& a) {
  if (a.kind != 1 && a.kind != 2) RaiseError(kErrNotSupported);
  if (a.kind == 2 && a.keyLength != 0) RaiseError(kErrAccessMode);
  if (a.keyLength > 127 || a.recordLength > 64000 || a.blockSizeKB > 63 ||
      a.maxRecords > 2147483647u) {
    RaiseError(kErrRange);
  }
  if (a.options & (kOptionRefusedLow | kOptionRefusedHigh)) RaiseError(kErrInvalidParameter);
}

CreateDefinition ParseKeyDefinition(const CreateArguments& a) {
  CheckCreateArguments(a);
  const bool keyed = a.kind == 1;
  CreateDefinition d;
  d.kind = keyed ? 2 : 3;
  d.records = static_cast<int32_t>(a.maxRecords);
  uint32_t recordLength = a.recordLength;
  uint32_t blockSizeKB = a.blockSizeKB;

  const uint32_t o = a.options;
  if ((o & kOptionNoSeparator) && (o & kOptionSeparatorAndNone)) RaiseError(kErrInvalidOption);
  if (o & kOptionFileBitTwo) d.fileFlags |= kFileBitTwo;
  if (o & kOptionMapBased) d.fileFlags |= kFileMapBased;
  if (o & kOptionContinuedRecords) d.extraFlags |= kExtraContinuedRecords;
  if (o & kOptionExtraBitSeven) {
    if (!keyed) RaiseError(kErrInvalidOption);
    d.extraFlags |= kExtraBitSeven;
  }
  if (o & kOptionRefused) RaiseError(kErrInvalidOption);

  if (!keyed && !a.keyDefinition.empty()) RaiseError(kErrAccessMode);

  ParseState state;
  state.keyLength = a.keyLength & 0x7F;
  if (keyed) ParseText(a.keyDefinition, state);

  if (state.items.size() >= static_cast<size_t>(kMainPartItems)) d.fileFlags |= kFileItemsContinue;

  const bool mapBased = d.fileFlags & kFileMapBased;
  if (blockSizeKB == 0 && mapBased && recordLength > 4000) {
    blockSizeKB = std::min<uint32_t>(63, (recordLength + 999) / 1000);
  }
  const uint32_t fit = blockSizeKB == 0 ? 4000 : ((blockSizeKB * 1024) / 1000) * 1024;

  if (o & kOptionNoSeparator) {
    d.fileFlags |= kFileNoSeparator;
  } else if (o & kOptionSeparatorAndNone) {
    d.fileFlags |= kFileSeparatorGiven | kFileNoSeparator;
  } else {
    d.fileFlags |= kFileSeparatorGiven;
    d.separator = a.separator;
  }

  if (mapBased && recordLength <= fit) {
    d.fillPercent = 10;
    if (recordLength == 0) recordLength = 256;
  }

  if (state.largestEnd > recordLength) RaiseError(kErrInvalidKeyDefinition);
  if (state.largestEnd > kMaxOffset) RaiseError(kErrRange);

  if (keyed) {
    constexpr uint16_t kPlainFlags = kUnique | kUpper | kLower | kAccents;
    if (!(d.fileFlags & kFileMapBased)) {
      for (const Item& item : state.items) {
        if (item[0] != kExtensionMark) continue;
        const uint16_t flags = static_cast<uint16_t>(item[1] | (item[2] << 8));
        if (flags & ~kPlainFlags) RaiseError(kErrInvalidKeyDefinition);
      }
    }
    if ((d.fileFlags & kFileMapBased) && recordLength > 31000) d.fileFlags &= ~kFileMapBased;
    if (d.fileFlags & kFileMapBased) {
      if (blockSizeKB > 31) RaiseError(kErrInvalidOption);
    } else {
      if (recordLength > 32764 - state.keyLength) RaiseError(kErrRange);
      if (blockSizeKB > 32) RaiseError(kErrInvalidOption);
    }
    if (state.key > kMaxKeys || state.items.size() > static_cast<size_t>(kMaxItems)) {
      RaiseError(kErrInvalidKeyDefinition);
    }
  } else if ((o & kOptionContinuedRecords) && recordLength > 32000) {
    RaiseError(kErrRange);
  }

  d.recordLength = static_cast<uint16_t>(recordLength);
  d.keyLength = static_cast<uint16_t>(state.keyLength);
  d.blockSizeKB = static_cast<uint8_t>(blockSizeKB);
  d.itemCount = static_cast<int>(state.items.size());
  d.keyCount = state.key;
  for (size_t i = 0; i < state.items.size(); ++i) {
    std::copy(state.items[i].begin(), state.items[i].end(), d.keyDescriptors.begin() + i * kItemSize);
  }
  if (state.items.size() < static_cast<size_t>(kMaxItems)) {
    d.keyDescriptors[state.items.size() * kItemSize] = kEndMark;
  }
  d.keyNames = std::move(state.names);
  return d;
}

std::vector<KeyName> LastKeyNames(const std::vector<KeyName>& names) {
  std::vector<KeyName> last;
  for (const KeyName& n : names) {
    auto same = std::find_if(last.begin(), last.end(), [&](const KeyName& l) { return l.key == n.key; });
    if (same != last.end()) {
      same->name = n.name;
    } else {
      last.push_back(n);
    }
  }
  std::stable_sort(last.begin(), last.end(),
                   [](const KeyName& a, const KeyName& b) { return a.key < b.key; });
  return last;
}

int BlockSizeCodeFor(const CreateDefinition& d) {
  const uint32_t size = store::ChooseBlockSize(d.fileFlags & kFileMapBased, d.recordLength, d.blockSizeKB,
                                               KeyEntryTotals(d));
  return static_cast<int>((size - 1024) / 1024);
}

}  // namespace velk::keyed
