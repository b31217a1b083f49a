// The call frame: how a failure raised inside a call unwinds, what the call
// returns and what it leaves behind.
#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/call_frame.h"
#include "base/temporaries.h"
#include "store/library_settings.h"
#include "tests/core/test_support.h"
#include "velk.h"

namespace {

using velk::OnFailure;
using velk::RaiseError;
using velk::ServiceCall;
using velk::ServiceRecord;
using velk::testing::CreateLocalService;
using velk::testing::RecordOf;

class Frame : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    ASSERT_EQ(VelkLibInit(GetParam()), 1);
    service_ = CreateLocalService();
  }
  bool multithreaded() const { return GetParam() != 0; }
  // Tries the lock and gives it back at once, so the probe leaves the mutex as it found it. Use it
  // after the call has ended, not inside a body that may hold the mutex.
  bool HandleTableFree() {
    if (!velk::store::HandleTableMutex().try_lock()) return false;
    velk::store::HandleTableMutex().unlock();
    return true;
  }
  int service_ = 0;
};

// An engine step with its own undo, called from within another guarded step.
void InnerStep(std::vector<std::string>& log, int errorNumber) {
  // The guard is set up before the work, so the raise below leaves its scope and runs the undo on
  // the way out.
  OnFailure undo([&] { log.push_back("inner undo"); });
  log.push_back("inner work");
  RaiseError(errorNumber);
}

TEST_P(Frame, CleanupsRunInnermostFirstThenMutexesAreReleased) {
  std::vector<std::string> log;
  bool heldDuringUndo = false;
  const int result = ServiceCall(service_, [&](ServiceRecord& call) {
    // The body never releases this mutex itself; the frame does so at the end of the call, also
    // after a failure.
    velk::HoldHandleTable(call);
    OnFailure outer([&] {
      log.push_back("outer undo");
      // The state is noted while the undo runs, because by the time ServiceCall returns the mutex
      // has been released.
      heldDuringUndo = call.holdsHandleTableMutex();
    });
    OnFailure dismissed([&] { log.push_back("dismissed"); });
    // A dismissed guard stays silent even when its scope is left by an exception, so its entry
    // must be missing from the log.
    dismissed.Dismiss();
    InnerStep(log, 53);
    log.push_back("not reached");
    return 1;
  });
  // Error number n is returned as -(n + 1), so 53 comes back as -54.
  EXPECT_EQ(result, -54);
  EXPECT_EQ(log, (std::vector<std::string>{"inner work", "inner undo", "outer undo"}));
  // The mutex the call held was released after the clean-ups, not before.
  EXPECT_EQ(heldDuringUndo, multithreaded());
  EXPECT_TRUE(HandleTableFree());
  ServiceRecord* record = RecordOf(service_);
  EXPECT_FALSE(record->holdsHandleTableMutex());
  EXPECT_FALSE(record->inCall);
  // The record keeps the raised number itself, not the negative form that the caller gets.
  EXPECT_EQ(record->callError, 53);
}

TEST_P(Frame, SuccessRunsNoUndoAndReturnsTheBodysValue) {
  bool undone = false;
  EXPECT_EQ(ServiceCall(service_, [&](ServiceRecord&) {
              OnFailure undo([&] { undone = true; });
              // A value other than 1 shows that the body's result is passed through as it is and
              // not turned into a plain success.
              return 300;
            }),
            300);
  EXPECT_FALSE(undone);
  EXPECT_FALSE(RecordOf(service_)->inCall);
}

TEST_P(Frame, ExceptionsBecomeErrorNumbers) {
  struct Case {
    void (*raise)();
    int expected;
  };
  // The shift by one keeps error 0 apart from a result of 0. An allocation failure has a number of
  // its own, while all other exceptions, even a thrown int that is no std::exception, end as -121.
  const Case cases[] = {
      {[] { RaiseError(0); }, -1},
      {[] { RaiseError(11); }, -12},
      {[] { RaiseError(183); }, -184},
      {[] { throw std::bad_alloc(); }, -34},
      {[] { throw std::runtime_error("unforeseen"); }, -121},
      {[] { throw 42; }, -121},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceCall(service_, [&](ServiceRecord&) -> int { c.raise(); return 1; }),
              c.expected);
    EXPECT_FALSE(RecordOf(service_)->inCall);
  }
}

TEST_P(Frame, CatchAndRaiseAgainKeepsTheNumber) {
  std::vector<std::string> log;
  const int result = ServiceCall(service_, [&](ServiceRecord&) {
    try {
      InnerStep(log, 20);
    } catch (...) {
      // The stack is unwound before the handler is entered, so the inner undo is logged ahead of
      // this entry.
      log.push_back("tidy");
      // A bare throw passes on the same exception object, and with it error 20.
      throw;
    }
    return 1;
  });
  EXPECT_EQ(result, -21);
  EXPECT_EQ(log, (std::vector<std::string>{"inner work", "inner undo", "tidy"}));
}

TEST_P(Frame, AFailingUndoDoesNotReplaceTheFirstError) {
  const int result = ServiceCall(service_, [&](ServiceRecord&) {
    // This undo fails while error 20 is already unwinding. An exception that left a destructor at
    // that point would end the process, so the guard has to keep it in. The result is -21 and not
    // -8.
    OnFailure undo([] { RaiseError(7); });
    RaiseError(20);
    return 1;
  });
  EXPECT_EQ(result, -21);
}

TEST_P(Frame, AFailedFileCallHandsOnTheFile) {
  velk::store::FileControl* file = velk::testing::PlantFile();
  const int handle = velk::testing::PlantHandle(0, service_, file);
  // The return type is spelled out because the body has no return statement and would otherwise be
  // deduced as void.
  EXPECT_EQ(velk::FileCall(handle, [&](ServiceRecord& call) -> int {
              EXPECT_EQ(call.currentFile, file);
              EXPECT_EQ(call.ownsFile, multithreaded());
              RaiseError(0);
            }),
            -1);
  // The queue includes the owner, so 0 means that the failed call gave the file up. An owner left
  // behind would make the next call wait.
  EXPECT_EQ(file->ownership.QueueLength(), 0u);
  // The next call gets the file at once.
  EXPECT_EQ(velk::FileCall(handle, [&](ServiceRecord&) { return 1; }), 1);
  EXPECT_EQ(file->ownership.QueueLength(), 0u);
  ServiceRecord* record = RecordOf(service_);
  EXPECT_EQ(record->currentFile, nullptr);
  EXPECT_FALSE(record->ownsFile);
}

TEST_P(Frame, AnErrorOfTheReleaseIsReturned) {
  if (!multithreaded()) GTEST_SKIP() << "ownership exists only in multithreaded mode";
  velk::store::FileControl* file = velk::testing::PlantFile();
  const int handle = velk::testing::PlantHandle(0, service_, file);
  // The body gives the file away behind the frame's back: handing it on at
  // the end must fail with 49, and the call still ends.
  EXPECT_EQ(velk::FileCall(handle, [&](ServiceRecord& call) {
              // After this the queue is empty, so the frame's own hand-on finds nothing to give.
              // Its error 49 replaces the body's 1 as -50.
              file->ownership.HandOn(call.wakeSignal);
              return 1;
            }),
            -50);
  EXPECT_FALSE(RecordOf(service_)->inCall);
}

TEST_P(Frame, TemporariesLiveUntilTheNextCallOnTheService) {
  const int other = CreateLocalService();
  // Taken while both services exist and compared again when both are gone, so the test relies on
  // service records not being part of this count.
  const int64_t start = velk::AllocatedBytes();
  void* work = nullptr;
  ASSERT_EQ(ServiceCall(service_, [&](ServiceRecord& call) {
              EXPECT_EQ(velk::CurrentTemporaries(), &call.temporaries);
              work = velk::CallWork(100);
              velk::CallText(10)->used = 3;
              return 1;
            }),
            1);
  EXPECT_EQ(velk::CurrentTemporaries(), nullptr);
  EXPECT_GT(velk::AllocatedBytes(), start);
  ServiceRecord* record = RecordOf(service_);
  // A call on another service leaves them alone.
  ASSERT_EQ(ServiceCall(other, [&](ServiceRecord&) { return 1; }), 1);
  EXPECT_EQ(record->temporaries.WorkCount(), 1u);
  // The block is still valid here, since only a new call on its own service releases it. The last
  // of its 100 bytes reads 0 although nothing wrote to it, so call work is handed out zeroed.
  EXPECT_EQ(static_cast<char*>(work)[99], 0);
  // The next call on the service releases them; the text block is kept.
  ASSERT_EQ(ServiceCall(service_, [&](ServiceRecord& call) {
              // The counts are already 0 inside the body, so the release happens on entry to the
              // call and not at its end.
              EXPECT_EQ(call.temporaries.WorkCount(), 0u);
              EXPECT_EQ(call.temporaries.TextCount(), 0u);
              // The text block asked for with 10 bytes was made with room for 64, and that is the
              // size kept for reuse.
              EXPECT_EQ(call.temporaries.KeptCapacity(), 64u);
              return 1;
            }),
            1);
  EXPECT_EQ(VelkDestroyService(service_), 1);
  EXPECT_EQ(VelkDestroyService(other), 1);
  // Destroying the service also frees the text block that was kept between calls.
  EXPECT_EQ(velk::AllocatedBytes(), start);
  // Outside a call there are no temporaries to hand out.
  EXPECT_THROW(velk::CallWork(1), velk::Error);
}

TEST_P(Frame, GuardedCallsAndLookupFailures) {
  EXPECT_EQ(velk::GuardedCall([]() -> int { RaiseError(186); }), -187);
  EXPECT_EQ(velk::GuardedCall([] { return 1; }), 1);
  bool ran = false;
  // Only one service was created here, so the next number belongs to none. The lookup fails before
  // the body could run, which the flag proves.
  EXPECT_EQ(ServiceCall(service_ + 1, [&](ServiceRecord&) { ran = true; return 1; }), -183);
  EXPECT_EQ(velk::FileCall(77, [&](ServiceRecord&) { ran = true; return 1; }), -184);
  EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(Modes, Frame, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param ? std::string("Multithreaded")
                                             : std::string("SingleThreaded");
                         });

}  // namespace
