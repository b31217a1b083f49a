// The exported handle calls against an in-memory model backend installed on
// a planted handle: what the call frame, the lookup and the handle's
// ownership of its backend do, with no file on disk and no engine behind
// the handle.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/channel.h"
#include "store/file_backend.h"
#include "store/file_control.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using velk::store::CallerBytes;
using velk::store::Channel;
using velk::store::RecordView;

// What the backends of a test saw: the calls in order with the key number
// they were given, and how many backends were destroyed.
struct Journal {
  std::vector<std::string> calls;
  std::vector<int32_t> keyNumbers;
  int destroyed = 0;
};

// Records by index in memory; a failure to raise can be set for the next
// call. Only the calls the tests use are modelled: the others keep the
// interface's refusal.
class ModelBackend : public velk::store::FileBackend {
 public:
  explicit ModelBackend(Journal& journal) : journal_(journal) {}
  ~ModelBackend() override { journal_.destroyed += 1; }

  std::map<uint32_t, std::vector<uint8_t>> records;
  std::function<void()> fail;  // run at the start of the next call

  // A record the model does not hold is a miss, as in the engines.
  velk::OrMiss<RecordView> IndexRead(Channel&, uint32_t index, int32_t) override {
    Enter("IndexRead");
    const auto found = records.find(index);
    if (found == records.end()) return velk::kMissNotFound;
    return RecordView{found->second.data(), static_cast<int32_t>(found->second.size())};
  }
  // Finds record 0 whatever the key.
  velk::OrMiss<RecordView> KeyRead(Channel& channel, CallerBytes, int32_t keyNumber, int32_t readMode) override {
    journal_.keyNumbers.push_back(keyNumber);
    return IndexRead(channel, 0, readMode);
  }
  void IndexWrite(Channel&, CallerBytes record, uint32_t index, bool replace) override {
    Enter("IndexWrite");
    if (!replace && records.count(index) != 0) velk::RaiseError(velk::kErrNotFound);
    const auto* bytes = static_cast<const uint8_t*>(record.data);
    records[index].assign(bytes, bytes + record.length);
  }
  void IndexRemove(Channel&, uint32_t index) override {
    Enter("IndexRemove");
    if (records.erase(index) == 0) velk::RaiseError(velk::kErrNotFound);
  }
  void RecordRemove(Channel&, int32_t, int32_t) override { Enter("RecordRemove"); }
  void Remove(Channel&) override { Enter("Remove"); }
  void Close(Channel&) override { Enter("Close"); }

 private:
  void Enter(const char* call) {
    journal_.calls.push_back(call);
    if (fail) std::exchange(fail, nullptr)();
  }
  Journal& journal_;
};

class Backend : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = velk::testing::CreateLocalService();
    file_ = velk::testing::PlantFile("model");
    file_->fileType = 0;  // no engine's kind: only the backend acts
    file_->recordLength = 8;
    handle_ = velk::testing::PlantHandle(0, service_, file_);
    auto model = std::make_unique<ModelBackend>(journal_);
    model_ = model.get();
    Entry().backend = std::move(model);
  }
  // The channel table outlives the fixture: the model goes before its journal.
  void TearDown() override { Entry().backend.reset(); }
  Channel& Entry() { return velk::store::ChannelTable()[0]; }
  static DataRef Ref(const std::string& text) { return DataRef{int32_t(text.size()), const_cast<char*>(text.data())}; }
  static std::string Text(const DataRef& ref) { return std::string(static_cast<const char*>(ref.data), size_t(ref.length)); }

  Journal journal_;
  ModelBackend* model_ = nullptr;
  int service_ = 0;
  int handle_ = 0;
  velk::store::FileControl* file_ = nullptr;
};

TEST_P(Backend, RecordsRoundTripThroughTheHandlesBackend) {
  const std::string first = "alpha", second = "bravo";
  DataRef a = Ref(first), b = Ref(second);
  ASSERT_EQ(VelkIndexWrite(handle_, &a, 3, 0), 1);
  ASSERT_EQ(VelkIndexWrite(handle_, &b, 7, 0), 1);
  EXPECT_EQ(VelkIndexWrite(handle_, &b, 3, 0), -12) << "no replace: the backend's error comes back";
  ASSERT_EQ(VelkIndexWrite(handle_, &b, 3, 1), 1);

  DataRef read{};
  ASSERT_EQ(VelkIndexRead(handle_, &read, 3, 0), 1);
  EXPECT_EQ(Text(read), "bravo");
  int64_t position = 0;
  ASSERT_EQ(VelkGetPosition(handle_, &position), 1);
  EXPECT_EQ(position, 3) << "the index call made 3 the current index";

  // A failed read leaves the caller's structure as it was.
  DataRef untouched{-5, nullptr};
  EXPECT_EQ(VelkIndexRead(handle_, &untouched, 5, 0), -12);
  EXPECT_EQ(untouched.length, -5);
  EXPECT_EQ(untouched.data, nullptr);
  ASSERT_EQ(VelkGetPosition(handle_, &position), 1);
  EXPECT_EQ(position, 5) << "the index is taken before the backend looks";

  ASSERT_EQ(VelkIndexRemove(handle_, 3), 1);
  EXPECT_EQ(VelkIndexRemove(handle_, 3), -12);
  EXPECT_EQ(model_->records.size(), 1u);
  EXPECT_EQ((std::vector<std::string>{"IndexWrite", "IndexWrite", "IndexWrite", "IndexWrite", "IndexRead",
                                      "IndexRead", "IndexRemove", "IndexRemove"}),
            journal_.calls)
      << "VelkGetPosition asks no backend";
}

TEST_P(Backend, ArgumentsAreCheckedAndNormalisedBeforeTheBackendCall) {
  model_->records[0] = {'k'};
  const std::string key = "key";
  DataRef k = Ref(key), r{};
  Entry().currentKey = 4;
  ASSERT_EQ(VelkKeyRead(handle_, &r, &k, -1, 0), 1);
  ASSERT_EQ(VelkKeyRead(handle_, &r, &k, 2, 0), 1);
  EXPECT_EQ((std::vector<int32_t>{4, 2}), journal_.keyNumbers) << "-1 is the handle's current key";
  journal_.calls.clear();

  const std::string tooLong(9, 'x');
  DataRef longRecord = Ref(tooLong);
  const struct {
    const char* name;
    int result;
    int expected;
  } refused[] = {
      {"IndexRead index 2^31", VelkIndexRead(handle_, &r, 2147483648ull, 0), -42},
      {"IndexWrite index 2^31", VelkIndexWrite(handle_, &k, 2147483648ull, 1), -42},
      {"IndexWrite record too long", VelkIndexWrite(handle_, &longRecord, 1, 1), -2},
      {"IndexRemove index 2^31", VelkIndexRemove(handle_, 2147483648ull), -42},
      {"RecordRead number 0", VelkRecordRead(handle_, &r, 0, 0, 0), -42},
      {"RecordRemove number 0", VelkRecordRemove(handle_, 0, 0), -42},
      {"PositionSeek 2^31", VelkPositionSeek(handle_, 2147483648ull), -42},
  };
  for (const auto& c : refused) EXPECT_EQ(c.result, c.expected) << c.name;

  Entry().channelFlags |= velk::store::kChannelReadOnly;
  EXPECT_EQ(VelkRemove(handle_), -14);
  EXPECT_EQ(VelkIndexRemove(handle_, 0), -14);
  EXPECT_EQ(VelkRecordRemove(handle_, 1, 0), -14);
  EXPECT_EQ(VelkIndexWrite(handle_, &k, 0, 1), -14);
  EXPECT_TRUE(journal_.calls.empty()) << journal_.calls.front() << " was called";
}

// A backend that overrides nothing refuses every handle call with the
// wrong-file-type error; VelkGetPosition needs no backend.
TEST_P(Backend, CallsTheBackendDoesNotKnowAreRefusedWithError13) {
  Entry().backend = std::make_unique<velk::store::FileBackend>();
  const std::string bytes = "abc";
  DataRef k = Ref(bytes), r{};
  char buffer[16];
  DataRef keyOut{sizeof buffer, buffer};
  int64_t position = 0;
  int number = 0;
  uint64_t time = 0;
  size_t size = sizeof buffer;
  const struct {
    const char* name;
    int result;
  } cases[] = {
      {"Read", VelkRead(handle_, &r, 0)},
      {"KeyRead", VelkKeyRead(handle_, &r, &k, 0, 0)},
      {"IndexRead", VelkIndexRead(handle_, &r, 1, 0)},
      {"RecordRead", VelkRecordRead(handle_, &r, 1, 0, 0)},
      {"GetKey", VelkGetKey(handle_, &keyOut, 0, 0)},
      {"KeySeek", VelkKeySeek(handle_, &k, 0)},
      {"PositionSeek", VelkPositionSeek(handle_, 1)},
      {"GetNextPosition", VelkGetNextPosition(handle_, 0, &position)},
      {"GetKeyPosition", VelkGetKeyPosition(handle_, &k, 0, &position)},
      {"GetRecordNumber", VelkGetRecordNumber(handle_, &number, 0)},
      {"Write", VelkWrite(handle_, &k, 1)},
      {"KeyWrite", VelkKeyWrite(handle_, &k, &k, 1)},
      {"IndexWrite", VelkIndexWrite(handle_, &k, 1, 1)},
      {"Remove", VelkRemove(handle_)},
      {"KeyRemove", VelkKeyRemove(handle_, &k)},
      {"IndexRemove", VelkIndexRemove(handle_, 1)},
      {"RecordRemove", VelkRecordRemove(handle_, 1, 0)},
      {"Flush", VelkFlush(handle_)},
      {"GetFileTime", VelkGetFileTime(handle_, &time, 1)},
      {"SetFileTime", VelkSetFileTime(handle_, 0, 1)},
      {"GetFileInfo", VelkGetFileInfo(handle_, 0, &number)},
      {"GetDictionaryInfo", VelkGetDictionaryInfo(handle_, buffer, &size, 2)},
      {"DictionaryRead", VelkDictionaryRead(handle_, 0, buffer, &size)},
      {"DictionaryWrite", VelkDictionaryWrite(handle_, 0, "abc", 3)},
      {"DictionaryRemove", VelkDictionaryRemove(handle_, 0)},
      {"Purge", VelkPurge(handle_)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, -14) << c.name;
  EXPECT_EQ(VelkGetPosition(handle_, &position), 1);
}

// Whatever the backend throws, the frame turns it into the call's code,
// and the file is not left owned by the failed call.
TEST_P(Backend, WhatTheBackendThrowsBecomesTheCodeAndTheFileIsHandedOn) {
  velk::ServiceRecord* record = velk::testing::RecordOf(service_);
  ASSERT_NE(record, nullptr);
  const struct {
    const char* name;
    std::function<void()> fail;
    int expected;
  } cases[] = {
      {"an error", [] { velk::RaiseError(velk::kErrEndOfFile); }, -3},
      {"no memory", [] { throw std::bad_alloc(); }, -34},
      {"anything else", [] { throw std::runtime_error("model"); }, -121},
      {"nothing", nullptr, 1},
  };
  for (const auto& c : cases) {
    model_->fail = c.fail;
    EXPECT_EQ(VelkRemove(handle_), c.expected) << c.name;
    EXPECT_FALSE(file_->ownership.IsOwnedBy(record->wakeSignal)) << c.name;
    EXPECT_FALSE(record->inCall) << c.name;
    EXPECT_EQ(record->currentFile, nullptr) << c.name;
  }
  EXPECT_EQ(journal_.calls.size(), 4u);
}

// A close hands the backend its part once the file no longer counts the
// handle; whatever that part raises, the handle is closed and its backend
// goes with it.
TEST_P(Backend, ACloseThatFailsInTheBackendStillClosesTheHandle) {
  int countSeen = -1;
  model_->fail = [&] {
    countSeen = file_->handleCount;
    velk::RaiseError(velk::kErrEndOfFile);
  };
  ASSERT_EQ(VelkClose(handle_), 1);
  EXPECT_EQ(countSeen, 0);
  EXPECT_EQ((std::vector<std::string>{"Close"}), journal_.calls);
  EXPECT_EQ(journal_.destroyed, 1);
  EXPECT_EQ(Entry().handle, 0);
  DataRef r{};
  EXPECT_EQ(VelkRead(handle_, &r, 0), -184) << "the handle is gone";
  EXPECT_EQ(VelkClose(handle_), -184);
}

// The handle owns its backend: the backend lives as long as the handle and
// goes with it when the service is destroyed.
TEST_P(Backend, TheBackendGoesWithItsHandle) {
  EXPECT_EQ(VelkRemove(handle_), 1);
  EXPECT_EQ(VelkRemove(handle_), 1);
  EXPECT_EQ(journal_.destroyed, 0);
  ASSERT_EQ(VelkDestroyService(service_), 1);
  EXPECT_EQ(journal_.destroyed, 1);
  EXPECT_EQ(Entry().handle, 0);
  EXPECT_EQ(Entry().backend, nullptr);
  DataRef r{};
  EXPECT_EQ(VelkRead(handle_, &r, 0), -184) << "the handle is gone";
}

INSTANTIATE_TEST_SUITE_P(Modes, Backend, ::testing::Values(0, 1), [](const ::testing::TestParamInfo<int>& info) {
  return info.param ? std::string("Multithreaded") : std::string("SingleThreaded");
});

}  // namespace
