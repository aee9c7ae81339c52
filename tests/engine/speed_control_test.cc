/*
 * Checks the speed throttle: SpeedSleepMs's arithmetic case by case, the mapping from controller
 * settings to wait levels, and SpeedWait on a fake clock. On that clock each sleep only advances
 * time, so the amounts slept, the step counts and the carried debt can be read exactly. SpeedWait
 * keeps per-thread state (last tick, debt, background mode) that BeginThread resets, so each
 * fixture test starts from BeginThread(0) and resets again when it changes volume flags. A last
 * test uses the real clock and real threads to show that a suspended run holds a gated writer at
 * its speed wait.
 */
#include "engine/speed_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/volume.h"
#include "tests/engine/run_control_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/wait_until.h"

namespace trx {
namespace {

using test::ControlSet;
using test::FakeClock;

// One SpeedSleepMs call and its result. volFlags picks the volume kind, elapsed is the work time
// in ms, and debt is an oversleep carried from before, as a negative number.
struct SleepCase {
  const char* name;
  int32_t level;
  uint32_t volFlags;
  uint64_t elapsed;
  int32_t debt;
  int32_t want;
};

class SpeedSleepTest : public testing::TestWithParam<SleepCase> {};

TEST_P(SpeedSleepTest, Arithmetic) {
  const SleepCase& c = GetParam();
  EXPECT_EQ(SpeedSleepMs(c.level, c.volFlags, c.elapsed, c.debt), c.want);
}

// The expected values agree with sleep = (1 - r) x elapsed / r + debt, capped at 700. Here r is
// (100 - level) / 100, scaled by 0.5 on a local disk and by 1 / 1.4 on a network volume. For
// example, level 50 on a local disk gives r = 0.25 and 0.75 x 100 / 0.25 = 300. Level 100 makes r
// zero and so meets the cap, while levels 1 and kSpeedHeld give 0.
INSTANTIATE_TEST_SUITE_P(Cases, SpeedSleepTest,
                         testing::Values(
                             // r = 0.05 x 0.5: 3900 ms computed, capped.
                             SleepCase{"Level95LocalDiskCapped", 95, 0, 100, 0, 700},
                             SleepCase{"Level50SolidState", 50, VOL_SOLID_STATE, 100, 0, 100},
                             SleepCase{"Level50LocalDisk", 50, 0, 100, 0, 300},
                             // r = 0.5 / 1.4: (1 - r) x 100 / r = 180.
                             SleepCase{"Level50Network", 50, VOL_NETWORK, 100, 0, 180},
                             SleepCase{"Level10SolidState", 10, VOL_SOLID_STATE, 90, 0, 10},
                             SleepCase{"DebtIsSubtracted", 50, 0, 100, -120, 180},
                             SleepCase{"DebtCanLeaveNothing", 50, VOL_SOLID_STATE, 100, -300, -200},
                             SleepCase{"Level100IdlesAtTheCap", 100, 0, 10, 0, 700},
                             SleepCase{"Level1NeverSleeps", 1, 0, 100, 0, 0},
                             SleepCase{"HeldIsNotArithmetic", kSpeedHeld, 0, 100, 0, 0}),
                         test::CaseName());

// Settings 0 to 11 run from held through falling levels down to 0, which is full speed. Any
// setting outside that range also maps to 0.
TEST(SpeedLevelTest, ControllerSettingsMapToLevels) {
  const int32_t want[12] = {kSpeedHeld, 95, 90, 80, 70, 55, 40, 30, 20, 10, 1, 0};
  for (int setting = 0; setting <= 11; ++setting) {
    EXPECT_EQ(WaitLevelForSpeed(setting), want[setting]) << "setting " << setting;
  }
  EXPECT_EQ(WaitLevelForSpeed(-1), 0);
  EXPECT_EQ(WaitLevelForSpeed(12), 0);
}

class SpeedWaitTest : public testing::Test {
 protected:
  // Flags 0 is the local-disk case. Resetting here clears the tick and debt left on this thread by
  // earlier tests.
  void SetUp() override { SpeedControl::BeginThread(0); }
  FakeClock clock;
  ControlSet set{&clock};
};

// At level 95 on a local hard disk, 100 ms of work is followed by 700 ms of sleep, in
// 200 ms steps and then 1 ms steps, leaving no debt.
TEST_F(SpeedWaitTest, SleepsTheCappedShareAfterWork) {
  set.waitLv = 95;
  set.speed.SpeedWait();  // first call only notes the tick
  EXPECT_EQ(clock.slept.load(), 0u);
  clock.Advance(100);
  set.speed.SpeedWait();
  EXPECT_EQ(clock.slept.load(), 700u);
  // The 700 ms is taken as three 200 ms sleeps (600 ms) and then one hundred 1 ms sleeps for the
  // remaining 100 ms.
  EXPECT_EQ(clock.sleeps.load(), 3 + 100);
  EXPECT_EQ(SpeedControl::ThisThread().debt, 0);
  EXPECT_EQ(SpeedControl::ThisThread().lastTick, clock.NowMs());
}

TEST_F(SpeedWaitTest, OversleepIsCarriedAsDebtAndLargeOversleepForgotten) {
  SpeedControl::BeginThread(VOL_SOLID_STATE);
  set.waitLv = 50;
  // Every sleep takes 150 ms longer than asked.
  clock.onSleep = [this](int) { clock.Advance(150); };
  set.speed.SpeedWait();
  clock.Advance(100);  // owes 100 ms
  set.speed.SpeedWait();
  EXPECT_EQ(SpeedControl::ThisThread().debt, -51);  // 100 owed, 151 slept in one 1 ms step
  clock.Advance(40);                                // owes 40 - 51: nothing
  uint64_t before = clock.slept.load();
  set.speed.SpeedWait();
  EXPECT_EQ(clock.slept.load(), before);
  EXPECT_EQ(SpeedControl::ThisThread().debt, -11);

  // 700 owed; a sleep that overruns by more than 500 ms is forgotten, not carried.
  SpeedControl::BeginThread(0);
  set.waitLv = 95;
  clock.onSleep = [this](int) { clock.Advance(1100); };
  set.speed.SpeedWait();
  clock.Advance(100);
  // The first 200 ms step takes 1300 ms, which is 600 ms more than asked. That is over the 500 ms
  // limit, so the debt is dropped to 0 rather than carried.
  set.speed.SpeedWait();
  EXPECT_EQ(SpeedControl::ThisThread().debt, 0);
}

TEST_F(SpeedWaitTest, WaitingForOthersIsNotWork) {
  set.waitLv = 50;
  SpeedControl::BeginThread(VOL_SOLID_STATE);
  set.speed.SpeedWait();
  clock.Advance(400);
  set.speed.AddWaitedTime(350);  // 350 of the 400 ms were spent waiting
  set.speed.SpeedWait();
  // Only 400 - 350 = 50 ms count as work, and at level 50 on solid state that earns 50 ms of
  // sleep.
  EXPECT_EQ(clock.slept.load(), 50u);
}

TEST_F(SpeedWaitTest, NoSleepAtFullSpeedOrLevelOne) {
  // Level 0 is full speed and level 1 only moves the thread to background mode, so neither pass
  // sleeps.
  for (int32_t level : {0, 1}) {
    set.waitLv = level;
    set.speed.SpeedWait();
    clock.Advance(100);
    set.speed.SpeedWait();
  }
  EXPECT_EQ(clock.slept.load(), 0u);
}

TEST_F(SpeedWaitTest, HeldLevelStopsProgressUntilLowered) {
  set.waitLv = kSpeedHeld;
  // While held, SpeedWait sleeps in 200 ms steps and rechecks the level after each one. Lowering
  // the level during the 25th sleep lets the call return after exactly 25 steps.
  clock.onSleep = [this](int n) {
    if (n == 25) set.waitLv = 0;
  };
  set.speed.SpeedWait();
  EXPECT_EQ(clock.sleeps.load(), 25);
  EXPECT_EQ(clock.slept.load(), 25u * 200);
}

TEST_F(SpeedWaitTest, HeldLevelEndsOnAbort) {
  set.waitLv = kSpeedHeld;
  clock.onSleep = [this](int n) {
    // Setting the abort flag during the third held sleep ends the wait after that sleep.
    if (n == 3) set.abortFlag = 1;
  };
  set.speed.SpeedWait();
  EXPECT_EQ(clock.sleeps.load(), 3);
}

// Counters for the background hooks. They outlive the test, so the test resets them first.
int beginCalls = 0;
int endCalls = 0;
bool CountBegin() {
  ++beginCalls;
  return true;
}
bool CountEnd() {
  ++endCalls;
  return true;
}

TEST_F(SpeedWaitTest, BackgroundModeFollowsLevelAndLowIo) {
  beginCalls = endCalls = 0;
  // The hooks are called when the thread switches into and out of background mode.
  set.speed.SetBackgroundHooks(&CountBegin, &CountEnd);
  set.speed.SpeedWait();
  EXPECT_EQ(beginCalls, 0);
  // Level 1 enters background mode once; the second call at the same level does not call the hook
  // again.
  set.waitLv = 1;
  set.speed.SpeedWait();
  set.speed.SpeedWait();
  EXPECT_EQ(beginCalls, 1);
  EXPECT_TRUE(SpeedControl::ThisThread().bgMode);
  set.waitLv = 0;
  // At full speed the low-I/O flag alone keeps the thread in background mode. Clearing the flag
  // lets the next call leave it.
  set.lowIo = true;
  set.speed.SpeedWait();
  EXPECT_EQ(beginCalls, 1);
  EXPECT_EQ(endCalls, 0);
  set.lowIo = false;
  set.speed.SpeedWait();
  EXPECT_EQ(endCalls, 1);
  // Level 20 enters background mode a second time, and EndThread below leaves it.
  set.waitLv = 20;
  set.speed.SpeedWait();
  set.speed.EndThread();  // a thread leaves background mode when it ends
  EXPECT_EQ(beginCalls, 2);
  EXPECT_EQ(endCalls, 2);
}

// The real clock: a suspended gated thread is held at its speed wait, and the time held is
// not counted as work.
TEST(SpeedGateTest, SuspendHoldsGatedThreadsAtTheSpeedWait) {
  ControlSet set;
  std::atomic<int> progress{0};
  std::atomic<bool> stop{false};
  // Suspend returns true only on the change from running to suspended, as the second call below
  // shows.
  ASSERT_TRUE(set.control.Suspend());
  auto suspendedAt = std::chrono::steady_clock::now();
  std::atomic<int> workerTid{0};
  std::thread worker([&] {
    workerTid = test::ThisThreadTid();
    SetThisThreadRole(ThreadRole::kWriter);
    SpeedControl::BeginThread(0);
    while (!stop) {
      set.speed.SpeedWait();
      ++progress;
    }
  });
  std::thread helper([&] {
    SetThisThreadRole(ThreadRole::kOpenWorker);  // never gated
    set.speed.SpeedWait();
    ++progress;
  });
  // The helper passes the gate and adds the single progress step, while the writer stays at its
  // first SpeedWait.
  helper.join();
  // The worker never sleeps but at the gate.
  ASSERT_TRUE(test::WaitUntil([&] { return workerTid != 0 && test::ThreadAsleep(workerTid); }));
  EXPECT_EQ(progress.load(), 1);
  EXPECT_FALSE(set.control.Suspend());  // already suspended
  auto heldMs = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - suspendedAt);
  // Resume returns the milliseconds the run was held. That cannot be less than the time measured
  // here since suspending.
  EXPECT_GE(set.control.Resume(), static_cast<uint64_t>(heldMs.count()));
  while (progress.load() < 10) std::this_thread::yield();
  stop = true;
  worker.join();
  EXPECT_EQ(set.control.Resume(), 0u);  // not suspended
}

}  // namespace
}  // namespace trx
