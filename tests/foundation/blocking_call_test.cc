#include "foundation/blocking_call.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "tests/support/wait_until.h"

namespace trx {
namespace {

TEST(BlockingCall, RunsOnAnotherThreadAndWaits) {
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id callee;
  const int callerTid = test::ThisThreadTid();
  bool finished = false;
  EXPECT_TRUE(RunOnOwnThread([&] {
    callee = std::this_thread::get_id();
    // Ends only once the caller sleeps: a caller that did not wait would see finished false.
    EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadAsleep(callerTid); }));
    finished = true;
    return true;
  }));
  EXPECT_TRUE(finished);  // the caller blocked until the call ended
  EXPECT_NE(callee, caller);
}

TEST(BlockingCall, FailureCarriesTheCallsErrno) {
  errno = 0;
  EXPECT_FALSE(RunOnOwnThread([] {
    errno = ENOENT;
    return false;
  }));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(RunOnOwnThread(nullptr));
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace trx
