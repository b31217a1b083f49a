// A differential test of the keyed record calls: random inserts, replaces,
// removes, keyed reads, ordinal reads and full scans in both key orders,
// through two handles, shared and exclusive opens, file locks and reopens,
// checked after every step against an in-memory model of the file and after
// every batch by the verifier. Both record layouts, a small block size so
// that the trees grow several levels deep. Each case runs on a local service
// and through a real velk-server over TCP and TLS; a remote run also replays
// its seeded sequence locally and must leave the same file bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

constexpr int kRecordLength = 60;
constexpr int kKeyLength = 10;
constexpr int kAltLength = 8;
constexpr int kExclusive = 0x01;

DataRef Ref(const std::string& s) { return DataRef{int32_t(s.size()), const_cast<char*>(s.data())}; }
DataRef Ref(std::string&&) = delete;

std::string Bytes(const DataRef& r) {
  if (r.data == nullptr || r.length <= 0) return std::string();
  return std::string(static_cast<const char*>(r.data), size_t(r.length));
}

// The model: primary key -> record data. Data bytes 0..7 are the alternate
// key value (key 1), bytes 8..17 repeat the primary key so that a record
// read in any order names its primary key.
using Model = std::map<std::string, std::string>;

std::string AltOf(const std::string& data) { return data.substr(0, kAltLength); }

// Key 1 order: records grouped by alternate value, each group as a sorted
// list of record data (the order inside a group is the engine's own).
std::map<std::string, std::vector<std::string>> AltGroups(const Model& model) {
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& [key, data] : model) groups[AltOf(data)].push_back(data);
  for (auto& [alt, list] : groups) std::sort(list.begin(), list.end());
  return groups;
}

using velk::testing::ServiceFixture;
using velk::testing::ServiceKind;

class ApiModel : public ::testing::TestWithParam<std::tuple<unsigned, ServiceKind>> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(0), 1);
    fixture_ = std::make_unique<ServiceFixture>(std::get<1>(GetParam()));
    ASSERT_NE(fixture_->service(), 0);
    ASSERT_NO_FATAL_FAILURE(UseService(fixture_->service(), fixture_->Path("file"), fixture_->RealPath("file")));
  }
  unsigned Layout() const { return std::get<0>(GetParam()); }
  bool Remote() const { return fixture_->remote(); }

  // Makes the test's file through `service` at `path` (`real` on this
  // machine) and starts from an empty model.
  void UseService(int service, const std::string& path, const std::string& real) {
    service_ = service;
    path_ = path;
    real_ = real;
    model_.clear();
    ASSERT_EQ(VelkFileCreate(service_, path_.c_str(), 1, kRecordLength, kKeyLength, 0, "10,[0:1:8]",
                             Layout(), 1, 0),
              1);
  }

  // For a remote kind: the same seeded `run` on a local service in a
  // folder of its own must leave the same file as the remote run did.
  template <class Run>
  void CompareWithLocalReplay(Run run) {
    if (!Remote()) return;
    CloseAll();
    const std::string remoteFile = real_;
    const int local = velk::testing::CreateLocalService();
    ASSERT_NO_FATAL_FAILURE(UseService(local, replay_.File("file"), replay_.File("file")));
    ASSERT_NO_FATAL_FAILURE(run());
    CloseAll();
    EXPECT_EQ(VelkDestroyService(local), 1);
    EXPECT_EQ(velk::testing::FileDifference(replay_.File("file"), remoteFile), "");
  }
  void TearDown() override {
    for (int& h : handles_) {
      if (h != 0) VelkClose(h);
      h = 0;
    }
  }

  int Open(int mode) {
    int handle = 0;
    const int result = VelkOpen(service_, &handle, path_.c_str(), 0, nullptr, nullptr, mode);
    EXPECT_EQ(result, kRecordLength) << "open mode " << mode;
    return result == kRecordLength ? handle : 0;
  }
  void CloseAll() {
    for (int& h : handles_) {
      if (h != 0) {
        EXPECT_EQ(VelkClose(h), 1);
        h = 0;
      }
    }
  }
  void OpenShared() {
    for (int& h : handles_) {
      if (h == 0) h = Open(0);
    }
  }

  std::string KeyText(int n) const {
    char key[kKeyLength + 1];
    std::snprintf(key, sizeof key, "K%09d", n);
    return key;
  }
  std::string DataFor(const std::string& key, int alt, int fill) const {
    char head[kAltLength + 1];
    std::snprintf(head, sizeof head, "A%07d", alt);
    std::string data = std::string(head) + key;
    while (data.size() < size_t(kRecordLength)) data += char('a' + (fill + int(data.size())) % 26);
    return data;
  }

  void Verify(const std::string& when) {
    const velk::keyed::VerifyReport report = velk::keyed::VerifyKeyedFile(real_);
    ASSERT_TRUE(report.ok) << when << ": " << ::testing::PrintToString(report.problems);
  }

  // Every record in key 0 order through `handle`, against the model.
  void ScanPrimary(int handle, const std::string& when) {
    std::vector<std::string> seen;
    DataRef r{0, nullptr};
    int result = VelkRecordRead(handle, &r, 1, 0, 0);
    while (result == 1 && seen.size() <= model_.size()) {
      seen.push_back(Bytes(r));
      result = VelkRead(handle, &r, 0);
    }
    ASSERT_EQ(result, -3) << when << " after " << seen.size() << " records";
    std::vector<std::string> expected;
    for (const auto& [key, data] : model_) expected.push_back(data);
    ASSERT_EQ(seen, expected) << when;
  }

  // Every record in key 1 order through `handle`: groups of equal
  // alternate values in order, each group the model's records.
  void ScanAlternate(int handle, const std::string& when) {
    std::vector<std::pair<std::string, std::vector<std::string>>> seen;
    DataRef r{0, nullptr};
    size_t count = 0;
    int result = VelkRecordRead(handle, &r, 1, 1, 0);
    while (result == 1 && count <= model_.size()) {
      const std::string data = Bytes(r);
      if (seen.empty() || seen.back().first != AltOf(data)) seen.push_back({AltOf(data), {}});
      seen.back().second.push_back(data);
      ++count;
      result = VelkRead(handle, &r, 0);
    }
    for (auto& [alt, list] : seen) std::sort(list.begin(), list.end());
    const auto groups = AltGroups(model_);
    std::vector<std::pair<std::string, std::vector<std::string>>> expected(groups.begin(), groups.end());
    for (size_t g = 0; g < std::min(seen.size(), expected.size()); ++g) {
      ASSERT_EQ(seen[g], expected[g]) << when << " group " << g;
    }
    ASSERT_EQ(seen.size(), expected.size()) << when;
    ASSERT_EQ(result, -3) << when << " after " << count << " records";
  }

  // The n-th record in key `keyNumber` order and the record number reported
  // right after reading it.
  void CheckOrdinal(int handle, int keyNumber, int n, const std::string& when) {
    DataRef r{0, nullptr};
    const int result = VelkRecordRead(handle, &r, n, keyNumber, 0);
    if (n > int(model_.size())) {
      ASSERT_EQ(result, -3) << when << " record " << n << " of " << model_.size();
      return;
    }
    ASSERT_EQ(result, 1) << when << " record " << n << " key " << keyNumber;
    const std::string data = Bytes(r);
    if (keyNumber == 0) {
      auto it = model_.begin();
      std::advance(it, n - 1);
      ASSERT_EQ(data, it->second) << when << " record " << n;
    } else {
      std::vector<std::string> alts;
      for (const auto& [key, d] : model_) alts.push_back(AltOf(d));
      std::sort(alts.begin(), alts.end());
      ASSERT_EQ(AltOf(data), alts[size_t(n - 1)]) << when << " record " << n << " key 1";
      const std::string key = data.substr(kAltLength, kKeyLength);
      ASSERT_TRUE(model_.count(key) && model_[key] == data) << when;
    }
    // The number is the 0-based place of the record a sequential read would
    // return next: n after the n-th record, and the end after the last.
    int number = 0;
    if (n == int(model_.size())) {
      ASSERT_EQ(VelkGetRecordNumber(handle, &number, keyNumber), -3) << when << " last record";
      return;
    }
    ASSERT_EQ(VelkGetRecordNumber(handle, &number, keyNumber), 1) << when << " n " << n << " of " << model_.size() << " key " << keyNumber;
    ASSERT_EQ(number, n) << when << " key " << keyNumber;
  }

  // One random operation through `handle`.
  void Step(std::mt19937& rng, int handle, const std::string& when) {
    const std::string key = KeyText(int(rng() % kKeySpace));
    const bool present = model_.count(key) != 0;
    DataRef k = Ref(key);
    unsigned pick = rng() % 14;
    if (growing_ && pick >= 5 && pick <= 6 && rng() % 3 != 0) pick = 0;
    if (!growing_ && pick <= 2 && rng() % 2 != 0) pick = 5;
    switch (pick) {
      case 0:
      case 1:
      case 2: {  // insert
        const std::string data = DataFor(key, int(rng() % kAltSpace), int(rng() % 26));
        DataRef d = Ref(data);
        const int result = VelkKeyWrite(handle, &d, &k, 0);
        ASSERT_EQ(result, present ? -12 : 1) << when << " insert " << key;
        if (!present) model_[key] = data;
        break;
      }
      case 3:
      case 4: {  // replace (or insert when absent)
        const std::string data = DataFor(key, int(rng() % kAltSpace), int(rng() % 26));
        DataRef d = Ref(data);
        ASSERT_EQ(VelkKeyWrite(handle, &d, &k, 1), 1) << when << " replace " << key;
        model_[key] = data;
        break;
      }
      case 5:
      case 6: {  // remove
        ASSERT_EQ(VelkKeyRemove(handle, &k), present ? 1 : -12) << when << " remove " << key;
        model_.erase(key);
        break;
      }
      case 7:
      case 8: {  // keyed read
        DataRef r{0, nullptr};
        const int result = VelkKeyRead(handle, &r, &k, 0, 0);
        ASSERT_EQ(result, present ? 1 : -12) << when << " read " << key;
        if (present) {
          ASSERT_EQ(Bytes(r), model_[key]) << when << " read " << key;
        }
        break;
      }
      case 9: {  // remove by place, or the current record after a keyed read
        if (model_.empty()) break;
        if (rng() % 2 == 0) {
          const int keyNumber = int(rng() % 2);
          const int n = 1 + int(rng() % model_.size());
          DataRef r{0, nullptr};
          ASSERT_EQ(VelkRecordRead(handle, &r, n, keyNumber, 0), 1) << when;
          const std::string data = Bytes(r);
          ASSERT_EQ(VelkRecordRemove(handle, n, keyNumber), 1) << when << " remove place " << n;
          if (keyNumber == 0) {
            ASSERT_EQ(model_.erase(data.substr(kAltLength, kKeyLength)), 1u) << when;
          } else {
            // The n-th in key 1 order may be any record of its group; find
            // which one went by reading the group's records back.
            ASSERT_NO_FATAL_FAILURE(ForgetRemovedOfGroup(handle, AltOf(data), when));
          }
        } else {
          auto it = model_.begin();
          std::advance(it, rng() % model_.size());
          DataRef r{0, nullptr};
          DataRef k2 = Ref(it->first);
          ASSERT_EQ(VelkKeyRead(handle, &r, &k2, 0, 0), 1) << when;
          ASSERT_EQ(VelkRemove(handle), 1) << when << " remove current " << it->first;
          model_.erase(it);
        }
        break;
      }
      case 11: {  // a scan of one handle continues past another's changes
        const int other = handles_[0] == handle ? handles_[1] : handles_[0];
        if (model_.empty() || other == 0 || nested_) break;
        const int n = 1 + int(rng() % model_.size());
        DataRef r{0, nullptr};
        ASSERT_EQ(VelkRecordRead(handle, &r, n, 0, 0), 1) << when;
        const std::string current = Bytes(r).substr(kAltLength, kKeyLength);
        nested_ = true;
        for (int j = 0; j < 3; ++j) ASSERT_NO_FATAL_FAILURE(Step(rng, other, when + " meanwhile"));
        nested_ = false;
        const int result = VelkRead(handle, &r, 0);
        auto next = model_.upper_bound(current);
        if (next == model_.end()) {
          ASSERT_EQ(result, -3) << when << " after " << current;
        } else {
          ASSERT_EQ(result, 1) << when << " after " << current;
          ASSERT_EQ(Bytes(r), next->second) << when << " after " << current;
        }
        break;
      }
      case 12: {  // a read of a missing key, then the next greater key
        if (present) break;
        DataRef r{0, nullptr};
        ASSERT_EQ(VelkKeyRead(handle, &r, &k, 0, 0), -12) << when;
        const int result = VelkRead(handle, &r, 0);
        auto next = model_.upper_bound(key);
        if (next == model_.end()) {
          ASSERT_EQ(result, -3) << when << " after missing " << key;
        } else {
          ASSERT_EQ(result, 1) << when << " after missing " << key;
          ASSERT_EQ(Bytes(r), next->second) << when << " after missing " << key;
        }
        break;
      }
      case 13: {  // the record number of a key reads the same record back
        int64_t number = -1;
        const int result = VelkGetKeyPosition(handle, &k, 0, &number);
        ASSERT_EQ(result, present ? 1 : -12) << when << " position of " << key;
        if (!present) break;
        DataRef r{0, nullptr};
        ASSERT_EQ(VelkIndexRead(handle, &r, uint64_t(number), 0), 1) << when << " index " << number;
        ASSERT_EQ(Bytes(r), model_[key]) << when << " index " << number;
        break;
      }
      default: {  // ordinal read in either key
        const int n = 1 + int(rng() % (model_.size() + 2));
        CheckOrdinal(handle, int(rng() % 2), n, when);
        break;
      }
    }
  }

  // Drops from the model the one record of alternate value `alt` that the
  // file no longer holds.
  void ForgetRemovedOfGroup(int handle, const std::string& alt, const std::string& when) {
    std::vector<std::string> gone;
    for (const auto& [key, data] : model_) {
      if (AltOf(data) != alt) continue;
      DataRef r{0, nullptr};
      DataRef k = Ref(key);
      const int result = VelkKeyRead(handle, &r, &k, 0, 1);
      if (result == -12) {
        gone.push_back(key);
      } else {
        ASSERT_EQ(result, 1) << when;
      }
    }
    ASSERT_EQ(gone.size(), 1u) << when << " group " << alt;
    model_.erase(gone[0]);
  }

  // No call of this test asks for a record lock, so none may stay behind.
  void CheckNoLock(int handle, const std::string& when) {
    int lockLength = -1;
    ASSERT_EQ(VelkGetFileInfo(handle, 11, &lockLength), 1) << when;
    ASSERT_EQ(lockLength, 0) << when << " record lock left on handle " << handle;
  }

  void CheckAll(const std::string& when) {
    for (int h : handles_) {
      if (h == 0) continue;
      ASSERT_NO_FATAL_FAILURE(ScanPrimary(h, when));
      ASSERT_NO_FATAL_FAILURE(ScanAlternate(h, when));
    }
    int count = -1;
    for (int h : handles_) {
      if (h == 0) continue;
      ASSERT_EQ(VelkGetFileInfo(h, 2, &count), 1);
      ASSERT_EQ(count, int(model_.size())) << when;
    }
  }

  void RandomOperations(int batches);
  void StaleUpperBound();

  bool growing_ = true;
  bool nested_ = false;  // the other handle's steps must leave the scanning handle alone
  static constexpr int kKeySpace = 4000;
  static constexpr int kAltSpace = 25;
  std::unique_ptr<ServiceFixture> fixture_;
  velk::testing::TempDir replay_;
  int service_ = 0;
  std::string path_, real_;
  int handles_[2] = {0, 0};
  Model model_;
};

// Remote kinds run 10 of the 40 batches (each call is a round trip); the
// batch kinds and the final emptying are the same.
TEST_P(ApiModel, RandomOperationsAgreeWithTheModel) {
  ASSERT_NO_FATAL_FAILURE(RandomOperations(Remote() ? 10 : 40));
  CompareWithLocalReplay([&] { RandomOperations(Remote() ? 10 : 40); });
}

void ApiModel::RandomOperations(int batches) {
  std::mt19937 rng(20261222u + Layout());
  OpenShared();
  for (int batch = 0; batch < batches; ++batch) {
    const std::string when = "batch " + std::to_string(batch);
    growing_ = batch < batches * 7 / 10;
    const int kind = batch % 4;
    if (kind == 1) {
      // One handle locks the file for itself; the other must be closed.
      ASSERT_EQ(VelkFileLock(handles_[0]), -1) << when;
      ASSERT_EQ(VelkClose(handles_[1]), 1);
      handles_[1] = 0;
      ASSERT_EQ(VelkFileLock(handles_[0]), 1) << when;
    } else if (kind == 2) {
      // An exclusive open keeps every other open out until it closes.
      CloseAll();
      handles_[0] = Open(kExclusive);
      ASSERT_NE(handles_[0], 0);
      int other = 0;
      ASSERT_EQ(VelkOpen(service_, &other, path_.c_str(), 0, nullptr, nullptr, 0), -1) << when;
    }
    for (int i = 0; i < 80; ++i) {
      const int which = handles_[1] != 0 ? int(rng() % 2) : 0;
      ASSERT_NO_FATAL_FAILURE(Step(rng, handles_[which], when + " step " + std::to_string(i)));
      for (int h : handles_) {
        if (h != 0) {
          ASSERT_NO_FATAL_FAILURE(CheckNoLock(h, when + " step " + std::to_string(i)));
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAll(when));
    if (kind == 1) {
      ASSERT_EQ(VelkFileUnlock(handles_[0]), 1) << when;
      OpenShared();
    } else if (kind == 2) {
      CloseAll();
      OpenShared();
    } else if (kind == 3) {
      // Close and reopen both handles.
      CloseAll();
      ASSERT_NO_FATAL_FAILURE(Verify(when + " closed"));
      OpenShared();
    }
    ASSERT_NO_FATAL_FAILURE(CheckAll(when + " reopened"));
    ASSERT_NO_FATAL_FAILURE(Verify(when));
  }
  // Finally remove everything through alternating handles.
  std::vector<std::string> keys;
  for (const auto& [key, data] : model_) keys.push_back(key);
  for (size_t i = 0; i < keys.size(); ++i) {
    DataRef k = Ref(keys[i]);
    ASSERT_EQ(VelkKeyRemove(handles_[i % 2], &k), 1) << keys[i];
    model_.erase(keys[i]);
  }
  ASSERT_NO_FATAL_FAILURE(CheckAll("emptied"));
  CloseAll();
  ASSERT_NO_FATAL_FAILURE(Verify("emptied"));
}

// Removing the highest entries of an alternate key's leaf leaves its entry
// in the parent above what the leaf holds. Values between the two still
// belong to that leaf: put into the next leaf instead, they reached the
// parent, out of order, when that leaf split.
TEST_P(ApiModel, InsertsBelowAStaleUpperBoundKeepTheTreeInOrder) {
  ASSERT_NO_FATAL_FAILURE(StaleUpperBound());
  CompareWithLocalReplay([&] { StaleUpperBound(); });
}

void ApiModel::StaleUpperBound() {
  OpenShared();
  const int h = handles_[0];
  auto put = [&](const std::string& key, int alt) {
    const std::string data = DataFor(key, alt, 0);
    DataRef d = Ref(data);
    DataRef k = Ref(key);
    ASSERT_EQ(VelkKeyWrite(h, &d, &k, 0), 1) << key;
    model_[key] = data;
  };
  for (int i = 0; i < 400; ++i) ASSERT_NO_FATAL_FAILURE(put(KeyText(i), 10 * i));
  for (int i = 0; i < 400; ++i) {
    if (i % 8 < 5) continue;
    const std::string key = KeyText(i);
    DataRef k = Ref(key);
    ASSERT_EQ(VelkKeyRemove(h, &k), 1) << key;
    model_.erase(key);
  }
  // Many records just above what each gap's lower side keeps.
  for (int j = 0; j < 2000; ++j) ASSERT_NO_FATAL_FAILURE(put(KeyText(1000 + j), 10 * ((j % 50) * 8 + 4) + 1));
  ASSERT_NO_FATAL_FAILURE(Verify("after the inserts"));
  ASSERT_NO_FATAL_FAILURE(CheckAll("after the inserts"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ApiModel,
                         ::testing::Combine(::testing::Values(0x40u, 0x42u),
                                            ::testing::ValuesIn(velk::testing::kAllServiceKinds)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) & 0x02 ? "MapBased" : "FixedRecord") +
                                  velk::testing::KindName(std::get<1>(info.param));
                         });

}  // namespace
