#include "foundation/wait_cond.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace trx {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(WaitCond, WaitZeroWithoutNotifyTimesOutAtOnce) {
  WaitCond cond;
  cond.Init();
  WaitCondLock guard(cond);
  auto start = Clock::now();
  EXPECT_FALSE(cond.Wait(0));
  EXPECT_LT(MsSince(start), 1000);
}

TEST(WaitCond, NotifyWithNobodyWaitingIsNotRemembered) {
  WaitCond cond;
  cond.Init();
  WaitCondLock guard(cond);
  cond.Notify();
  auto start = Clock::now();
  EXPECT_FALSE(cond.Wait(100));
  EXPECT_GE(MsSince(start), 100);
}

TEST(WaitCond, TimeOutIsRoughlyHonoured) {
  WaitCond cond;
  WaitCondLock guard(cond);
  auto start = Clock::now();
  EXPECT_FALSE(cond.Wait(150));
  int64_t took = MsSince(start);
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 2000);
}

TEST(WaitCond, OneNotifyWakesEveryWaiter) {
  WaitCond cond;
  cond.Init();
  constexpr int kWaiters = 2;
  int entered = 0;  // guarded by cond's lock
  bool woken[kWaiters] = {};
  int64_t took[kWaiters] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      WaitCondLock guard(cond);
      ++entered;
      auto start = Clock::now();
      // One Wait, no re-check loop: only a wake-up for every waiter lets both return early.
      woken[i] = cond.Wait(20000);
      took[i] = MsSince(start);
    });
  }
  // Both have counted themselves and released the lock only inside Wait.
  for (;;) {
    WaitCondLock guard(cond);
    if (entered == kWaiters) {
      cond.Notify();
      break;
    }
    cond.Wait(5);  // the lock must be free for the waiters to enter
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_TRUE(woken[i]) << i;
    EXPECT_LT(took[i], 10000) << i;
  }
}

TEST(WaitCond, NotifyOneWakesOneWaiterOnly) {
  WaitCond cond;
  cond.Init();
  constexpr int kWaiters = 2;
  int entered = 0;  // guarded by cond's lock
  bool woken[kWaiters] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      WaitCondLock guard(cond);
      ++entered;
      woken[i] = cond.Wait(1500);
    });
  }
  for (;;) {
    WaitCondLock guard(cond);
    if (entered == kWaiters) {
      cond.NotifyOne();
      break;
    }
    cond.Wait(5);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(static_cast<int>(woken[0]) + static_cast<int>(woken[1]), 1);
}

// A worker waits in the main set, an owner in kOwner: each Notify reaches its own set only.
TEST(WaitCond, NotifyWakesOnlyItsOwnSet) {
  WaitCond cond;
  cond.Init();
  int entered = 0;  // guarded by cond's lock
  bool workerWoken = false;
  bool ownerWoken = false;
  std::thread worker([&] {
    WaitCondLock guard(cond);
    ++entered;
    workerWoken = cond.Wait(1500);
  });
  std::thread owner([&] {
    WaitCondLock guard(cond);
    ++entered;
    ownerWoken = cond.Wait(20000, WaitSet::kOwner);
  });
  for (;;) {
    WaitCondLock guard(cond);
    if (entered == 2) {
      cond.Notify(WaitSet::kOwner);
      break;
    }
    cond.Wait(5);
  }
  owner.join();
  worker.join();
  EXPECT_TRUE(ownerWoken);
  EXPECT_FALSE(workerWoken);
}

TEST(WaitCond, InfiniteWaitEndsOnNotify) {
  WaitCond cond;
  bool ready = false;
  WaitCondLock guard(cond);
  // The notifier gets the lock only once this thread has released it inside Wait.
  std::thread notifier([&] {
    WaitCondLock notifierGuard(cond);
    ready = true;
    cond.Notify();
  });
  while (!ready) cond.Wait(WaitCond::kInfinite);
  notifier.join();
  EXPECT_TRUE(ready);
}

// Items pass from a producer to two consumers through a queue guarded by the WaitCond, in the
// bounded-wait style of the engine's threads; nothing is lost or taken twice.
TEST(WaitCond, HandsWorkBetweenThreads) {
  WaitCond cond;
  cond.Init();
  std::deque<int> queue;
  bool done = false;
  constexpr int kItems = 5000;
  long long sums[2] = {};
  int counts[2] = {};
  auto consume = [&](int me) {
    WaitCondLock guard(cond);
    for (;;) {
      if (!queue.empty()) {
        sums[me] += queue.front();
        ++counts[me];
        queue.pop_front();
        cond.Notify();  // room for the producer
        continue;
      }
      if (done) return;
      cond.Wait(100);
    }
  };
  std::thread a(consume, 0), b(consume, 1);
  for (int i = 1; i <= kItems; ++i) {
    WaitCondLock guard(cond);
    while (queue.size() >= 16) cond.Wait(100);
    queue.push_back(i);
    cond.Notify();
  }
  {
    WaitCondLock guard(cond);
    done = true;
    cond.Notify();
  }
  a.join();
  b.join();
  EXPECT_EQ(counts[0] + counts[1], kItems);
  EXPECT_EQ(sums[0] + sums[1], static_cast<long long>(kItems) * (kItems + 1) / 2);
}

TEST(WaitCond, LockIsRecursiveAndReleasedByTheLastUnLock) {
  WaitCond cond;
  cond.Lock();
  cond.Lock();
  cond.UnLock();
  std::atomic<int> otherTid{0};
  bool releasedSeen = false;
  bool released = false;  // written under the lock, just before its last UnLock
  std::thread other([&] {
    otherTid = test::ThisThreadTid();
    WaitCondLock guard(cond);
    releasedSeen = released;
  });
  // The other thread is blocked on the lock this thread still holds once.
  ASSERT_TRUE(test::WaitUntil([&] { return otherTid != 0 && test::ThreadAsleep(otherTid); }));
  released = true;
  cond.UnLock();
  other.join();
  EXPECT_TRUE(releasedSeen) << "the other thread got the lock while it was still held";
}

TEST(WaitCond, InitAndUnInitToggleValid) {
  WaitCond cond;
  EXPECT_FALSE(cond.IsValid());
  cond.Init();
  EXPECT_TRUE(cond.IsValid());
  cond.UnInit();
  EXPECT_FALSE(cond.IsValid());
}

}  // namespace
}  // namespace trx
