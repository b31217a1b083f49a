// Differential tests of the C interface beyond full-length keyed records:
// short and empty records in every keyed layout, the key calls after reads
// and their too-small buffer rule, indexed files grown and rewritten at
// random, and files whose primary key lies in the data with a unique
// alternate key. Each runs a fixed random sequence against an in-memory model
// and checks the file with the verifier after every batch (keyed files).
// Each runs on a local service and through a real velk-server over TCP and
// TLS; remote kinds run about a third of the batches.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "server/service_fixture.h"
#include "verify/file_verifier.h"
#include "temp_dir.h"
#include "test_support.h"
#include "velk.h"

namespace {

DataRef Ref(const std::string& s) { return DataRef{int32_t(s.size()), const_cast<char*>(s.data())}; }
DataRef Ref(std::string&&) = delete;

std::string Bytes(const DataRef& r) {
  if (r.data == nullptr || r.length <= 0) return std::string();
  return std::string(static_cast<const char*>(r.data), size_t(r.length));
}

using velk::testing::ServiceKind;

class ModelBase : public ::testing::Test {
 protected:
  virtual ServiceKind Kind() const = 0;
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(0), 1);
    fixture_ = std::make_unique<velk::testing::ServiceFixture>(Kind());
    service_ = fixture_->service();
    ASSERT_NE(service_, 0);
    path_ = fixture_->Path("file");
    real_ = fixture_->RealPath("file");
  }
  // `local` batches on a local service, about a third of them remotely.
  int Batches(int local) const { return fixture_->remote() ? (local + 2) / 3 : local; }
  void TearDown() override {
    if (handle_ != 0) VelkClose(handle_);
  }
  int Open(int expectedLength) {
    int handle = 0;
    EXPECT_EQ(VelkOpen(service_, &handle, path_.c_str(), 0, nullptr, nullptr, 0), expectedLength);
    return handle;
  }
  void Verify(const std::string& when) {
    const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(real_);
    ASSERT_TRUE(report.ok) << when << ": " << ::testing::PrintToString(report.problems);
  }
  // The key `which` of key `keyNumber`; checks the too-small buffer rule on
  // the way: one byte short gives -47 and the needed length.
  int GetKey(int keyNumber, int which, std::string* key) {
    char buffer[128];
    DataRef k{int32_t(sizeof buffer), buffer};
    const int result = VelkGetKey(handle_, &k, keyNumber, which);
    if (result != 1) return result;
    *key = Bytes(k);
    if (!key->empty()) {
      char small[128];
      DataRef s{int32_t(key->size() - 1), small};
      EXPECT_EQ(VelkGetKey(handle_, &s, keyNumber, which), -47) << "which " << which;
      EXPECT_EQ(s.length, int32_t(key->size())) << "which " << which;
    }
    return result;
  }

  std::unique_ptr<velk::testing::ServiceFixture> fixture_;
  int service_ = 0;
  int handle_ = 0;
  std::string path_, real_;
};

// ---- Short and empty records under an outside key ----

constexpr int kShortKeyLength = 10;

// The parameter: creation options in the low 16 bits, record length above.
class ShortRecords : public ModelBase, public ::testing::WithParamInterface<std::tuple<unsigned, ServiceKind>> {
 protected:
  ServiceKind Kind() const override { return std::get<1>(GetParam()); }
  const int kShortRecordLength = int(std::get<0>(GetParam()) >> 16);
  const unsigned options_ = std::get<0>(GetParam()) & 0xFFFF;
  // What a read hands back for stored data `data`: a fixed-record file with
  // a field separator gives the whole slot, zero-filled; the others give
  // exactly the bytes written.
  std::string Expected(const std::string& data) const {
    const unsigned options = options_;
    if ((options & 0x02) == 0 && (options & 0x40) == 0) {
      return data + std::string(size_t(kShortRecordLength) - data.size(), '\0');
    }
    return data;
  }
  std::string KeyText(int n) const {
    char key[kShortKeyLength + 1];
    std::snprintf(key, sizeof key, "S%09d", n);
    return key;
  }
  void Scan(const std::string& when) {
    std::vector<std::string> seen, keys;
    DataRef r{0, nullptr};
    int result = VelkRecordRead(handle_, &r, 1, 0, 0);
    while (result == 1 && seen.size() <= model_.size()) {
      seen.push_back(Bytes(r));
      std::string key;
      ASSERT_EQ(GetKey(0, 1, &key), 1) << when;
      keys.push_back(key);
      result = VelkRead(handle_, &r, 0);
    }
    ASSERT_EQ(result, -3) << when << " after " << seen.size();
    std::vector<std::string> expected, expectedKeys;
    for (const auto& [key, data] : model_) {
      expected.push_back(Expected(data));
      expectedKeys.push_back(key);
    }
    ASSERT_EQ(seen, expected) << when;
    ASSERT_EQ(keys, expectedKeys) << when << " current keys during the scan";
  }
  // Key 1 (the first four data bytes) holds every record once, in the order
  // of those bytes, a short record's value filled up with zeros.
  void ScanAlternate(const std::string& when) {
    auto valueOf = [](const std::string& data) {
      std::string v = data.substr(0, std::min<size_t>(4, data.size()));
      return v + std::string(4 - v.size(), '\0');
    };
    std::vector<std::string> seen, expected;
    DataRef r{0, nullptr};
    int result = VelkRecordRead(handle_, &r, 1, 1, 0);
    std::string last;
    while (result == 1 && seen.size() <= model_.size()) {
      seen.push_back(Bytes(r));
      const std::string value = valueOf(Bytes(r));
      ASSERT_LE(last, value) << when << " key 1 order at " << seen.size();
      last = value;
      result = VelkRead(handle_, &r, 0);
    }
    ASSERT_EQ(result, -3) << when << " key 1 after " << seen.size();
    for (const auto& [key, data] : model_) expected.push_back(Expected(data));
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(seen, expected) << when << " key 1";
  }
  std::map<std::string, std::string> model_;
};

TEST_P(ShortRecords, ShortAndEmptyRecordsReadBackAsTheLayoutPromises) {
  ASSERT_EQ(VelkFileCreate(service_, path_.c_str(), 1, kShortRecordLength, kShortKeyLength, 0, "10,[0:1:4]",
                           options_, 1, 0),
            1);
  handle_ = Open(kShortRecordLength);
  ASSERT_NE(handle_, 0);
  std::mt19937 rng(4711u + std::get<0>(GetParam()));
  for (int batch = 0; batch < Batches(12); ++batch) {
    const std::string when = "batch " + std::to_string(batch);
    for (int i = 0; i < 250; ++i) {
      const std::string step = when + " step " + std::to_string(i);
      const std::string key = KeyText(int(rng() % (batch < 8 ? 2500 : 900)));
      DataRef k = Ref(key);
      const bool present = model_.count(key) != 0;
      const unsigned pick = rng() % 10;
      if (pick < 5) {
        // Lengths 0, 1 and the full length come often.
        const unsigned shape = rng() % 4;
        const size_t length = shape == 0 ? 0 : shape == 1 ? 1 : shape == 2 ? size_t(kShortRecordLength) : rng() % kShortRecordLength;
        std::string data;
        for (size_t j = 0; j < length; ++j) data += char('A' + (rng() % 26));
        const int replace = int(rng() % 2);
        DataRef d = Ref(data);
        const int result = VelkKeyWrite(handle_, &d, &k, replace);
        ASSERT_EQ(result, present && !replace ? -12 : 1) << step << " write " << key << " length " << length;
        if (result == 1) model_[key] = data;
      } else if (pick < 7) {
        ASSERT_EQ(VelkKeyRemove(handle_, &k), present ? 1 : -12) << step;
        model_.erase(key);
      } else {
        DataRef r{0, nullptr};
        const int result = VelkKeyRead(handle_, &r, &k, 0, 0);
        ASSERT_EQ(result, present ? 1 : -12) << step << " read " << key;
        if (!present) continue;
        ASSERT_EQ(Bytes(r), Expected(model_[key])) << step << " read " << key;
        std::string got;
        ASSERT_EQ(GetKey(0, 1, &got), 1) << step;
        ASSERT_EQ(got, key) << step << " current key";
        auto next = model_.upper_bound(key);
        if (next != model_.end()) {
          ASSERT_EQ(GetKey(0, 2, &got), 1) << step;
          ASSERT_EQ(got, next->first) << step << " next key";
          if (std::next(next) != model_.end()) {
            ASSERT_EQ(GetKey(0, 4, &got), 1) << step;
            ASSERT_EQ(got, std::next(next)->first) << step << " key two ahead";
          }
        }
        if (model_.begin()->first != key) {
          auto before = model_.find(key);
          --before;
          ASSERT_EQ(GetKey(0, 3, &got), 1) << step;
          ASSERT_EQ(got, before->first) << step << " previous key";
        }
        ASSERT_EQ(GetKey(0, 0, &got), 1) << step;
        ASSERT_EQ(got, model_.begin()->first) << step << " first key";
        ASSERT_EQ(GetKey(0, 5, &got), 1) << step;
        ASSERT_EQ(got, model_.rbegin()->first) << step << " last key";
      }
    }
    ASSERT_NO_FATAL_FAILURE(Scan(when));
    ASSERT_NO_FATAL_FAILURE(ScanAlternate(when));
    if (batch % 3 == 2) {
      ASSERT_EQ(VelkClose(handle_), 1);
      handle_ = 0;
      ASSERT_NO_FATAL_FAILURE(Verify(when + " closed"));
      handle_ = Open(kShortRecordLength);
      ASSERT_NE(handle_, 0);
      ASSERT_NO_FATAL_FAILURE(Scan(when + " reopened"));
    }
    ASSERT_NO_FATAL_FAILURE(Verify(when));
  }
}

// Records of 40 bytes, and of 700: more than a 512-byte unit of a fixed-record
// file and most of a 1 KB block of a map-based one.
INSTANTIATE_TEST_SUITE_P(Layouts, ShortRecords,
                         ::testing::Combine(::testing::Values(40u << 16 | 0x00u, 40u << 16 | 0x40u, 40u << 16 | 0x02u,
                                                              40u << 16 | 0x42u, 700u << 16 | 0x00u, 700u << 16 | 0x40u,
                                                              700u << 16 | 0x02u, 700u << 16 | 0x42u),
                                            ::testing::ValuesIn(velk::testing::kAllServiceKinds)),
                         [](const auto& info) {
                           const unsigned param = std::get<0>(info.param);
                           std::string name = param & 0x02 ? "MapBased" : "FixedRecord";
                           name += param & 0x40 ? "NoSeparator" : "Separator";
                           return name + std::to_string(param >> 16) + velk::testing::KindName(std::get<1>(info.param));
                         });

// ---- Indexed files ----

constexpr int kIndexedLength = 24;

class IndexedModel : public ModelBase, public ::testing::WithParamInterface<ServiceKind> {
 protected:
  ServiceKind Kind() const override { return GetParam(); }
  std::string Padded(const std::string& data) const {
    return data + std::string(size_t(kIndexedLength) - data.size(), '\0');
  }
  std::string RandomData(std::mt19937& rng) const {
    const size_t length = rng() % 3 == 0 ? rng() % kIndexedLength : kIndexedLength;
    std::string data;
    for (size_t j = 0; j < length; ++j) data += char('a' + (rng() % 26));
    return data;
  }
  void CheckAll(const std::string& when) {
    int count = -1;
    ASSERT_EQ(VelkGetFileInfo(handle_, 2, &count), 1);
    ASSERT_EQ(count, int(model_.size())) << when;
    ASSERT_EQ(VelkPositionSeek(handle_, 0), 1);
    DataRef r{0, nullptr};
    for (size_t i = 0; i < model_.size(); ++i) {
      ASSERT_EQ(VelkRead(handle_, &r, 0), 1) << when << " index " << i;
      ASSERT_EQ(Bytes(r), model_[i]) << when << " index " << i;
    }
    ASSERT_EQ(VelkRead(handle_, &r, 0), -3) << when << " past the end";
  }
  void TearDown() override {
    if (other_ != 0) VelkClose(other_);
    ModelBase::TearDown();
  }
  std::vector<std::string> model_;  // every record, padded to the record length
  int other_ = 0;
};

TEST_P(IndexedModel, RandomIndexedReadsAndWritesAgreeWithTheModel) {
  ASSERT_EQ(VelkFileCreate(service_, path_.c_str(), 2, kIndexedLength, 0, 0, nullptr, 0, 0, 0), 1);
  handle_ = Open(kIndexedLength);
  ASSERT_NE(handle_, 0);
  other_ = Open(kIndexedLength);
  ASSERT_NE(other_, 0);
  std::mt19937 rng(90210u);
  for (int batch = 0; batch < Batches(10); ++batch) {
    const std::string when = "batch " + std::to_string(batch);
    for (int i = 0; i < 150; ++i) {
      const std::string step = when + " step " + std::to_string(i);
      const unsigned pick = rng() % 8;
      // Mostly inside the file, sometimes just past or well past its end.
      const size_t reach = model_.size() + (rng() % 4 == 0 ? 40 : 2);
      const size_t index = rng() % reach;
      if (pick < 3) {
        const std::string data = RandomData(rng);
        DataRef d = Ref(data);
        ASSERT_EQ(VelkIndexWrite(handle_, &d, index, int(rng() % 2)), 1) << step << " write " << index;
        if (index >= model_.size()) model_.resize(index + 1, std::string(kIndexedLength, '\0'));
        model_[index] = Padded(data);
        // A remote handle's position is the index the client last gave, not
        // the one the server's write advanced to.
        int64_t position = -1;
        ASSERT_EQ(VelkGetPosition(handle_, &position), 1);
        ASSERT_EQ(position, int64_t(index) + (fixture_->remote() ? 0 : 1)) << step << " position after a write";
      } else if (pick < 5) {
        // Either handle: the second sees the first one's writes at once.
        const int reader = rng() % 2 == 0 ? handle_ : other_;
        DataRef r{0, nullptr};
        const int result = VelkIndexRead(reader, &r, index, 0);
        if (index >= model_.size()) {
          ASSERT_EQ(result, -3) << step << " read " << index << " of " << model_.size();
          continue;
        }
        ASSERT_EQ(result, 1) << step << " read " << index;
        ASSERT_EQ(Bytes(r), model_[index]) << step << " read " << index;
        // The read moved the current index on: its number is that index plus
        // one, and there is none once it stands past the last record.
        int number = 0;
        if (index + 1 == model_.size()) {
          ASSERT_EQ(VelkGetRecordNumber(reader, &number, 0), -3) << step;
        } else {
          ASSERT_EQ(VelkGetRecordNumber(reader, &number, 0), 1) << step;
          ASSERT_EQ(number, int(index) + 2) << step << " record number after reading " << index;
        }
      } else if (pick < 6) {
        // Sequential writes from a sought place.
        if (index > model_.size()) continue;
        ASSERT_EQ(VelkPositionSeek(handle_, index), 1) << step;
        for (size_t j = index; j < index + 3; ++j) {
          const std::string data = RandomData(rng);
          DataRef d = Ref(data);
          ASSERT_EQ(VelkWrite(handle_, &d, 1), 1) << step << " sequential write " << j;
          if (j >= model_.size()) model_.resize(j + 1, std::string(kIndexedLength, '\0'));
          model_[j] = Padded(data);
        }
      } else if (pick < 7) {
        // Sequential reads by ordinal, then onwards.
        if (model_.empty()) continue;
        const int n = 1 + int(rng() % model_.size());
        DataRef r{0, nullptr};
        ASSERT_EQ(VelkRecordRead(handle_, &r, n, 0, 0), 1) << step << " ordinal " << n;
        ASSERT_EQ(Bytes(r), model_[size_t(n - 1)]) << step << " ordinal " << n;
        const int result = VelkRead(handle_, &r, 0);
        if (size_t(n) == model_.size()) {
          ASSERT_EQ(result, -3) << step;
        } else {
          ASSERT_EQ(result, 1) << step;
          ASSERT_EQ(Bytes(r), model_[size_t(n)]) << step << " after ordinal " << n;
        }
      } else {
        // A record longer than the record length writes nothing.
        const std::string data(kIndexedLength + 1, 'X');
        DataRef d = Ref(data);
        ASSERT_EQ(VelkIndexWrite(handle_, &d, index, 1), -2) << step;
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAll(when));
    ASSERT_EQ(VelkClose(handle_), 1);
    if (batch % 2 == 1) {
      // Close the file itself now and then, not only one of its handles.
      ASSERT_EQ(VelkClose(other_), 1);
      other_ = Open(kIndexedLength);
      ASSERT_NE(other_, 0);
    }
    handle_ = Open(kIndexedLength);
    ASSERT_NE(handle_, 0);
    ASSERT_NO_FATAL_FAILURE(CheckAll(when + " reopened"));
    ASSERT_EQ(std::filesystem::file_size(real_), 512u + model_.size() * kIndexedLength) << when;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IndexedModel, ::testing::ValuesIn(velk::testing::kAllServiceKinds),
                         [](const auto& info) { return std::string(velk::testing::KindName(info.param)); });

// ---- Primary key in the data, unique alternate key ----

constexpr int kDataKeyLength = 30;

class DataKeyModel : public ModelBase, public ::testing::WithParamInterface<std::tuple<unsigned, ServiceKind>> {
 protected:
  ServiceKind Kind() const override { return std::get<1>(GetParam()); }
  unsigned Layout() const { return std::get<0>(GetParam()); }
  // Bytes 0..9 the primary key, 10..15 the unique alternate value, the rest
  // free text.
  static std::string Primary(const std::string& data) { return data.substr(0, 10); }
  static std::string Alternate(const std::string& data) { return data.substr(10, 6); }
  void Scan(int keyNumber, const std::string& when) {
    std::map<std::string, std::string> byKey;
    for (const auto& [key, data] : model_) byKey[keyNumber == 0 ? key : Alternate(data)] = data;
    ASSERT_EQ(byKey.size(), model_.size()) << when << " alternate values must be unique";
    std::vector<std::string> seen, expected;
    for (const auto& [key, data] : byKey) expected.push_back(data);
    DataRef r{0, nullptr};
    int result = VelkRecordRead(handle_, &r, 1, keyNumber, 0);
    while (result == 1 && seen.size() <= model_.size()) {
      // The record's memory is good only until the next call.
      const std::string data = Bytes(r);
      seen.push_back(data);
      std::string key;
      ASSERT_EQ(GetKey(keyNumber, 1, &key), 1) << when;
      ASSERT_EQ(key, keyNumber == 0 ? Primary(data) : Alternate(data)) << when << " key " << keyNumber;
      result = VelkRead(handle_, &r, 0);
    }
    ASSERT_EQ(result, -3) << when << " key " << keyNumber;
    ASSERT_EQ(seen, expected) << when << " key " << keyNumber;
  }
  std::map<std::string, std::string> model_;  // primary key -> data
};

TEST_P(DataKeyModel, WritesWithoutAnOutsideKeyKeepBothKeysInStep) {
  ASSERT_EQ(VelkFileCreate(service_, path_.c_str(), 1, kDataKeyLength, 0, 0, "[0:1:10],[0:11:6:U]",
                           Layout(), 1, 0),
            1);
  handle_ = Open(kDataKeyLength);
  ASSERT_NE(handle_, 0);
  {
    // A key given from outside is refused while the service does not allow it.
    const std::string data = "P000000001U00001" + std::string(14, 'x');
    const std::string key = "P000000001";
    DataRef d = Ref(data), k = Ref(key);
    ASSERT_EQ(VelkKeyWrite(handle_, &d, &k, 0), -14);
  }
  std::mt19937 rng(1234u + Layout());
  std::map<std::string, std::string> owner;  // alternate value -> primary key
  for (int batch = 0; batch < Batches(16); ++batch) {
    const std::string when = "batch " + std::to_string(batch);
    for (int i = 0; i < 300; ++i) {
      const std::string step = when + " step " + std::to_string(i);
      char head[32];
      std::snprintf(head, sizeof head, "P%09dU%05d", int(rng() % 2000), int(rng() % 1500));
      std::string data = head;
      while (data.size() < size_t(kDataKeyLength)) data += char('a' + rng() % 26);
      const std::string key = Primary(data), alt = Alternate(data);
      const bool present = model_.count(key) != 0;
      const auto holder = owner.find(alt);
      const bool altTaken = holder != owner.end() && holder->second != key;
      const unsigned pick = rng() % 10;
      if (pick >= 8) {
        // Remove by the alternate key: the current record after a read in
        // key 1, or the n-th record in key 1 order.
        if (owner.empty()) continue;
        auto it = owner.begin();
        const size_t n = rng() % owner.size();
        std::advance(it, n);
        const std::string goneAlt = it->first, gonePrimary = it->second;
        if (pick == 8) {
          DataRef k = Ref(goneAlt), r{0, nullptr};
          ASSERT_EQ(VelkKeyRead(handle_, &r, &k, 1, 0), 1) << step;
          ASSERT_EQ(VelkRemove(handle_), 1) << step << " remove current " << goneAlt;
        } else {
          ASSERT_EQ(VelkRecordRemove(handle_, int(n) + 1, 1), 1) << step << " remove place " << n + 1;
        }
        owner.erase(goneAlt);
        model_.erase(gonePrimary);
        DataRef k = Ref(goneAlt), r{0, nullptr};
        ASSERT_EQ(VelkKeyRead(handle_, &r, &k, 1, 0), -12) << step << " removed " << goneAlt;
        continue;
      }
      if (pick < 4) {
        const int replace = int(rng() % 2);
        DataRef d = Ref(data);
        const int result = VelkWrite(handle_, &d, replace);
        const bool refused = (present && !replace) || altTaken;
        ASSERT_EQ(result, refused ? -12 : 1) << step << " write " << key << " " << alt << " replace " << replace;
        if (result == 1) {
          if (present) owner.erase(Alternate(model_[key]));
          model_[key] = data;
          owner[alt] = key;
        }
      } else if (pick < 6) {
        DataRef k = Ref(key);
        const int result = VelkKeyRemove(handle_, &k);
        ASSERT_EQ(result, present ? 1 : -12) << step << " remove " << key;
        if (present) {
          owner.erase(Alternate(model_[key]));
          model_.erase(key);
        }
      } else {
        // Read by the alternate value and name the record's keys.
        DataRef k = Ref(alt), r{0, nullptr};
        const int result = VelkKeyRead(handle_, &r, &k, 1, 0);
        ASSERT_EQ(result, holder != owner.end() ? 1 : -12) << step << " read " << alt;
        if (result != 1) continue;
        const std::string& stored = model_[holder->second];
        ASSERT_EQ(Bytes(r), stored) << step;
        std::string got;
        ASSERT_EQ(GetKey(1, 1, &got), 1) << step;
        ASSERT_EQ(got, alt) << step << " current alternate key";
        auto next = owner.upper_bound(alt);
        if (next != owner.end()) {
          ASSERT_EQ(GetKey(1, 2, &got), 1) << step;
          ASSERT_EQ(got, next->first) << step << " next alternate key";
        }
        if (owner.begin()->first != alt) {
          auto before = owner.find(alt);
          --before;
          ASSERT_EQ(GetKey(1, 3, &got), 1) << step;
          ASSERT_EQ(got, before->first) << step << " previous alternate key";
        }
        // The primary key of the same record through key 0.
        DataRef p = Ref(holder->second);
        ASSERT_EQ(VelkKeyRead(handle_, &r, &p, 0, 0), 1) << step;
        ASSERT_EQ(GetKey(0, 1, &got), 1) << step;
        ASSERT_EQ(got, holder->second) << step << " current primary key";
        ASSERT_EQ(GetKey(1, 0, &got), 1) << step;
        ASSERT_EQ(got, owner.begin()->first) << step << " first alternate key";
        ASSERT_EQ(GetKey(1, 5, &got), 1) << step;
        ASSERT_EQ(got, owner.rbegin()->first) << step << " last alternate key";
      }
    }
    ASSERT_NO_FATAL_FAILURE(Scan(0, when));
    ASSERT_NO_FATAL_FAILURE(Scan(1, when));
    if (batch % 3 == 1) {
      ASSERT_EQ(VelkClose(handle_), 1);
      handle_ = 0;
      ASSERT_NO_FATAL_FAILURE(Verify(when + " closed"));
      handle_ = Open(kDataKeyLength);
      ASSERT_NE(handle_, 0);
    }
    ASSERT_NO_FATAL_FAILURE(Verify(when));
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DataKeyModel,
                         ::testing::Combine(::testing::Values(0x40u, 0x42u),
                                            ::testing::ValuesIn(velk::testing::kAllServiceKinds)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) & 0x02 ? "MapBased" : "FixedRecord") +
                                  velk::testing::KindName(std::get<1>(info.param));
                         });

}  // namespace
