#include "foundation/blocking_call.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace trx {
namespace {

TEST(BlockingCall, RunsOnAnotherThreadAndWaits) {
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id callee;
  bool finished = false;
  EXPECT_TRUE(RunOnOwnThread([&] {
    callee = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
