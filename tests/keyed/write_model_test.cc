// The differential model test of the write path: random inserts, replaces
// (by data, by key, by index, of a locked record), removes by every mode and
// reads by every key, with a fixed seed, against an in-memory model of the
// records; over both layouts, block sizes of 1 KB and 4 KB, key 0 kept
// outside the data or in it, key 0 with duplicates, an automatically
// numbered key 0 and long records. After every batch the verifier passes and
// every key's whole order matches the model; at the end the file is closed,
// opened again and checked once more. Writes that must fail leave the file
// unchanged byte for byte.
//
// Record data: id (6 bytes), name (8, key 1, folded to upper case), score
// (4, key 2, descending), option (4, key 3, empty when blank), tag (6, key 4,
// unique), then a filler of varying length. Key 0 is the id, in the data or
// as the outside key.
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyed/write_fixtures.h"

namespace velk::keyed::testing {
namespace {

enum class KeyZero { kInData, kOutside, kDuplicates, kAutoNumbered };

struct ModelConfig {
  const char* name;
  bool mapBased;
  int blockKB;
  KeyZero keyZero;
  bool longRecords = false;
};

void PrintTo(const ModelConfig& c, std::ostream* os) { *os << c.name; }

constexpr int kRecordLength = 48;
constexpr size_t kFixedPart = 28;  // id, name, score, option, tag

struct Fields {
  std::string id, name, score, option, tag, filler, tail;  // tail: data after the main piece
  Bytes Main() const { return Str(id + name + score + option + tag + filler); }
  Bytes Data() const { return Str(id + name + score + option + tag + filler + tail); }
};

Fields FieldsOf(const Bytes& data) {
  const std::string s(data.begin(), data.end());
  Fields f;
  f.id = s.substr(0, 6);
  f.name = s.substr(6, 8);
  f.score = s.substr(14, 4);
  f.option = s.substr(18, 4);
  f.tag = s.substr(22, 6);
  return f;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct ModelRecord {
  Bytes data;
  uint64_t sequence = 0;  // order of insertion (key 0 with duplicates)
};

class WriteModel : public ::testing::TestWithParam<ModelConfig> {
 protected:
  void SetUp() override {
    const ModelConfig& c = GetParam();
    config_ = c;
    rng_.seed(20240601u + uint32_t(c.blockKB) * 7u + (c.mapBased ? 1u : 0u) + uint32_t(c.keyZero) * 31u +
              (c.longRecords ? 97u : 0u));
    NewFile spec;
    spec.mapBased = c.mapBased;
    spec.blockKB = c.blockKB;
    spec.recordLength = kRecordLength;
    spec.extraFlags = c.longRecords ? 0x08 : 0;
    uint16_t key0Flags = 0;
    if (c.keyZero == KeyZero::kDuplicates) key0Flags = kSegDuplicates;
    if (c.keyZero == KeyZero::kAutoNumbered) key0Flags = kTypeDigits;
    std::vector<Seg> segs;
    if (c.keyZero == KeyZero::kOutside) {
      spec.keyLength = 6;
      segs.push_back({.key = 0, .field = 255, .offset = 0, .length = 6});
    } else {
      segs.push_back({.key = 0, .offset = 0, .length = 6, .flags = key0Flags});
    }
    segs.push_back({.key = 1, .offset = 6, .length = 8, .flags = kSegUpper});
    segs.push_back({.key = 2, .offset = 14, .length = 4, .descending = true});
    segs.push_back({.key = 3, .offset = 18, .length = 4, .flags = kSegNullSegment, .nullByte = ' '});
    segs.push_back({.key = 4, .offset = 22, .length = 6, .flags = kSegUnique});
    spec.items = Items(segs);
    CreateKeyed(path_, spec);
    session_ = std::make_unique<Session>(path_);
  }

  Session& s() { return *session_; }
  bool Duplicates() const { return config_.keyZero == KeyZero::kDuplicates; }
  bool Outside() const { return config_.keyZero == KeyZero::kOutside; }
  bool Auto() const { return config_.keyZero == KeyZero::kAutoNumbered; }
  int Pick(int n) { return int(rng_() % uint32_t(n)); }
  bool Chance(int percent) { return Pick(100) < percent; }

  std::string Digits(uint32_t v, int width) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*u", width, v % 1000000u);
    return b;
  }
  std::string NewTag() {
    for (;;) {
      const std::string t = "t" + Digits(uint32_t(Pick(100000)), 5);
      if (!records_.count(t)) return t;
    }
  }
  std::string NewId() {
    if (Duplicates()) return "id" + Digits(uint32_t(Pick(25)), 4);  // few ids: many duplicates
    for (;;) {
      const std::string id = Digits(uint32_t(1 + Pick(900000)), 6);
      if (!IdInUse(id)) return id;
    }
  }
  bool IdInUse(const std::string& id) {
    for (const auto& [tag, r] : records_) {
      if (FieldsOf(r.data).id == id) return true;
    }
    return false;
  }
  std::string TagOfId(const std::string& id) {
    for (const auto& [tag, r] : records_) {
      if (FieldsOf(r.data).id == id) return tag;
    }
    return "";
  }
  std::string RandomTag() {
    auto it = records_.begin();
    std::advance(it, Pick(int(records_.size())));
    return it->first;
  }
  Fields RandomFields(const std::string& id, const std::string& tag) {
    static const char* const kNames[] = {"alpha", "bravo", "Charlie", "delta", "ECHO", "foxtrot", "golf", "Hotel"};
    Fields f;
    f.id = id;
    std::string name = kNames[Pick(8)];
    for (char& ch : name) {
      if (Chance(30)) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    }
    name.resize(8, ' ');
    f.name = name;
    f.score = Digits(uint32_t(Pick(40)), 4);
    f.option = Chance(30) ? "    " : std::string(1, char('a' + Pick(4))) + "opt";
    f.tag = tag;
    f.filler = std::string(size_t(Pick(int(kRecordLength - kFixedPart) + 1)), char('f' + Pick(3)));
    if (config_.longRecords && Chance(50)) {
      f.filler = std::string(kRecordLength - kFixedPart, 'F');
      f.tail = std::string(size_t(1 + Pick(kRecordLength)), char('p' + Pick(3)));
    }
    return f;
  }

  // Writes the record: the main piece by `write`, then the tail (set aside
  // by the flush and joined by a rewrite).
  template <class WriteMain>
  int WriteRecord(const Fields& f, WriteMain&& write) {
    const int r = write(f.Main());
    if (r != 0 || f.tail.empty()) return r;
    EXPECT_EQ(s().Flush(), 0);
    return Outside() ? s().KeyWrite(Str(f.id), Str(f.tail)) : s().Write(Str(f.tail));
  }

  uint32_t NumberOfTag(const std::string& tag) {
    EXPECT_EQ(s().Read(Str(tag), 4), 0) << tag;
    return s().CurrentNumber();
  }

  // ---- Operations -----------------------------------------------------

  void Insert() {
    const std::string tag = NewTag();
    std::string id = NewId();
    if (Auto()) {
      const int kind = Pick(10);
      if (kind < 7) {
        id = "000000";  // numbered by the counter
      } else if (kind < 9) {
        id = Digits(counter_ + 1 + uint32_t(Pick(5)), 6);  // its own number, above the counter
      } else {
        id = "000000";
        for (int tries = 0; tries < 10 && counter_ > 2; ++tries) {  // a free number below it
          const std::string low = Digits(1 + uint32_t(Pick(int(counter_ - 1))), 6);
          if (!IdInUse(low)) {
            id = low;
            break;
          }
        }
      }
    }
    Fields f = RandomFields(id, tag);
    const bool insertOnly = Chance(50);
    const int r = WriteRecord(f, [&](const Bytes& main) {
      return Outside() ? s().KeyWrite(Str(f.id), main, insertOnly) : s().Write(main, insertOnly);
    });
    ASSERT_EQ(r, 0) << "insert " << tag;
    // The counter: the next number for a record without one; a record's own
    // number above it becomes it; any other insert counts one.
    const uint32_t own = uint32_t(std::stoul(Auto() ? f.id : "0"));
    if (Auto() && own == 0) {
      f.id = Digits(++counter_, 6);
    } else if (Auto() && own > counter_) {
      counter_ = own;
    } else {
      ++counter_;
    }
    records_[tag] = {f.Data(), ++sequence_};
  }

  void Replace() {
    if (records_.empty()) return Insert();
    const std::string tag = RandomTag();
    ModelRecord& record = records_[tag];
    const Fields old = FieldsOf(record.data);
    std::string newTag = Chance(20) ? NewTag() : tag;
    Fields f = RandomFields(old.id, newTag);
    const int mode = Pick(3);
    int r;
    if (mode == 0) {
      // By index, sometimes with a new key 0 (which the record moves to).
      if (!Duplicates() && !Auto() && !Outside() && Chance(25)) f.id = NewId();
      if (Duplicates() && Chance(25)) f.id = NewId();
      const uint32_t number = NumberOfTag(tag);
      r = WriteRecord(f, [&](const Bytes& main) { return s().IndexWrite(number, main); });
      if (Outside()) f.id = old.id;  // the outside key stays
    } else if (Duplicates() || mode == 1) {
      // The record the handle has just read (and, with duplicates, locked).
      EXPECT_EQ(s().Read(Str(tag), 4, nullptr, Duplicates() ? 2 : 0), 0);
      r = WriteRecord(f, [&](const Bytes& main) { return s().Write(main); });
    } else {
      r = WriteRecord(f, [&](const Bytes& main) {
        return Outside() ? s().KeyWrite(Str(f.id), main) : s().Write(main);
      });
    }
    ASSERT_EQ(r, 0) << "replace " << tag << " mode " << mode;
    const uint64_t sequence = record.sequence;
    records_.erase(tag);
    records_[newTag] = {f.Data(), sequence};
  }

  void Remove() {
    if (records_.empty()) return;
    const int mode = Pick(4);
    if (mode == 0) {
      // By ordinal: the record found at that place in a random key.
      const int k = 1 + Pick(4);
      const int n = 1 + Pick(int(records_.size()));
      Bytes data;
      const int read = s().ReadOrdinal(n, k, &data);
      const int r = s().OrdinalRemove(n, k);
      ASSERT_EQ(r, read) << "ordinal " << n << " key " << k;
      if (r == 0) records_.erase(FieldsOf(data).tag);
      return;
    }
    const std::string tag = RandomTag();
    const Fields f = FieldsOf(records_[tag].data);
    if (mode == 1 && !Duplicates()) {
      ASSERT_EQ(s().KeyRemove(Str(f.id)), 0) << tag;
    } else if (mode == 2) {
      ASSERT_EQ(s().IndexRemove(NumberOfTag(tag)), 0) << tag;
    } else {
      ASSERT_EQ(s().Read(Str(tag), 4), 0);
      ASSERT_EQ(s().Remove(), 0) << tag;
    }
    records_.erase(tag);
  }

  // Writes that must be refused and change nothing.
  void Refused() {
    if (records_.empty()) return;
    const Bytes before = s().Disk();
    const std::string tag = RandomTag();
    const Fields old = FieldsOf(records_[tag].data);
    const int kind = Pick(3);
    if (kind == 0 && !Duplicates()) {
      // Insert-only over an existing key 0.
      const Fields f = RandomFields(old.id, NewTag());
      EXPECT_EQ(Outside() ? s().KeyWrite(Str(f.id), f.Main(), true) : s().Write(f.Main(), true), kErrNotFound);
    } else if (kind == 1 || Duplicates()) {
      // A new record with another record's unique tag.
      const Fields f = RandomFields(Auto() ? "000000" : NewId(), tag);
      EXPECT_EQ(Outside() ? s().KeyWrite(Str(f.id), f.Main()) : s().Write(f.Main()), kErrNotFound);
      if (Duplicates()) {
        EXPECT_EQ(s().KeyRemove(Str(old.id)), kErrInvalidOption);
      }
    } else if (Auto()) {
      EXPECT_EQ(s().Write(RandomFields("00x000", NewTag()).Main()), 26);
    } else {
      EXPECT_EQ(s().IndexWrite(0x7FFFFF, RandomFields(old.id, tag).Main()), s().ReadIndex(0x7FFFFF));
    }
    EXPECT_EQ(s().Disk(), before);
  }

  void ReadOne() {
    if (records_.empty()) return;
    const std::string tag = RandomTag();
    const Bytes& expected = records_[tag].data;
    const Fields f = FieldsOf(expected);
    Bytes data;
    const int k = Pick(5);
    if (k == 0 && !Duplicates()) {
      ASSERT_EQ(s().Read(Str(f.id), 0, &data), 0) << tag;
    } else if (k == 1) {
      ASSERT_EQ(s().Read(Str(f.tag), 4, &data), 0) << tag;
    } else {
      return;
    }
    EXPECT_EQ(Trim(data), expected) << tag;
  }

  // ---- Checks ---------------------------------------------------------

  // The model's value of record data in key k, or none for an empty key.
  std::optional<std::string> ModelKey(int k, const Bytes& data) {
    const Fields f = FieldsOf(data);
    switch (k) {
      case 0: return f.id;
      case 1: return Upper(f.name);
      case 2: {
        std::string d = f.score;
        for (char& c : d) c = char(~c);
        return d;
      }
      case 3:
        if (f.option == "    ") return std::nullopt;
        return f.option;
      default: return f.tag;
    }
  }

  void CheckAgainstModel(const char* when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(s().Verified());
    EXPECT_EQ(s().RecordCount(), int32_t(records_.size()));
    for (int k = 0; k < 5; ++k) {
      SCOPED_TRACE(::testing::Message() << "key " << k);
      const auto order = s().InKeyOrder(k);
      std::multiset<Bytes> expected, seen;
      for (const auto& [tag, r] : records_) {
        if (ModelKey(k, r.data)) expected.insert(r.data);
      }
      std::string previous;
      uint64_t previousTie = 0;
      for (size_t i = 0; i < order.size(); ++i) {
        const Bytes data = Trim(order[i].second);
        seen.insert(data);
        const std::optional<std::string> v = ModelKey(k, data);
        ASSERT_TRUE(v.has_value()) << "a record without a value in this key";
        // Equal values follow their sequence number (key 0 with
        // duplicates) or their record address (alternate keys).
        uint64_t tie = order[i].first;
        if (k == 0 && Duplicates()) tie = records_[FieldsOf(data).tag].sequence;
        if (i > 0) {
          ASSERT_LE(previous, *v) << "order at " << i;
          if (previous == *v) {
            ASSERT_LT(previousTie, tie) << "tie order at " << i;
          }
        }
        previous = *v;
        previousTie = tie;
      }
      ASSERT_EQ(seen, expected);
    }
  }

  void RunBatches(int batches, int insertPercent, int replacePercent, int removePercent) {
    for (int b = 0; b < batches; ++b) {
      for (int op = 0; op < 80; ++op) {
        const int roll = Pick(100);
        if (roll < insertPercent) {
          Insert();
        } else if (roll < insertPercent + replacePercent) {
          Replace();
        } else if (roll < insertPercent + replacePercent + removePercent) {
          Remove();
        } else if (roll < 97) {
          ReadOne();
        } else {
          Refused();
        }
        if (HasFatalFailure()) return;
      }
      CheckAgainstModel("batch");
      if (HasFatalFailure()) return;
    }
  }

  // Whether the root of key k is an index block (the tree has split).
  bool TreeHasSplit(int k) {
    const Bytes disk = s().Disk();
    const int keySize = KeyTablesOf(s().file()).keys[k].keySize;
    const DiskBlock root = ReadDiskBlock(disk, s().Root(k), config_.blockKB * 1024, keySize);
    return !root.pointers.empty() && root.pointers[0] > 0;
  }

  ModelConfig config_;
  std::mt19937 rng_;
  std::map<std::string, ModelRecord> records_;  // by tag
  uint32_t counter_ = 0;                         // the file's numbering counter
  uint64_t sequence_ = 0;
  TempDir dir_;
  std::string path_ = dir_.File("model.dat");
  std::unique_ptr<Session> session_;
};

TEST_P(WriteModel, RandomOperationsMatchTheModel) {
  // Growing until every tree has split (4 KB blocks hold up to 255 entries),
  // churning, then shrinking until merges take the trees down again.
  const int growing = config_.blockKB == 1 ? 4 : 9;
  RunBatches(growing, 70, 15, 10);
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(TreeHasSplit(k)) << "key " << k;
  RunBatches(3, 35, 30, 30);
  RunBatches(growing, 5, 15, 75);
  CheckAgainstModel("end");
  s().Reopen();
  CheckAgainstModel("reopened");
  if (Auto()) {
    EXPECT_EQ(s().HeaderWord(249), counter_);
  }
}

const ModelConfig kConfigs[] = {
    {"Fixed1KInData", false, 1, KeyZero::kInData},
    {"Fixed4KInData", false, 4, KeyZero::kInData},
    {"Map1KInData", true, 1, KeyZero::kInData},
    {"Map4KInData", true, 4, KeyZero::kInData},
    {"Fixed1KOutside", false, 1, KeyZero::kOutside},
    {"Fixed4KOutside", false, 4, KeyZero::kOutside},
    {"Map1KOutside", true, 1, KeyZero::kOutside},
    {"Map4KOutside", true, 4, KeyZero::kOutside},
    {"Fixed1KDuplicates", false, 1, KeyZero::kDuplicates},
    {"Map1KDuplicates", true, 1, KeyZero::kDuplicates},
    {"Map4KDuplicates", true, 4, KeyZero::kDuplicates},
    {"Fixed1KAutoNumbered", false, 1, KeyZero::kAutoNumbered},
    {"Map4KAutoNumbered", true, 4, KeyZero::kAutoNumbered},
    {"Map1KLongRecords", true, 1, KeyZero::kInData, true},
    {"Map4KLongRecordsOutside", true, 4, KeyZero::kOutside, true},
};

INSTANTIATE_TEST_SUITE_P(Configs, WriteModel, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::keyed::testing
