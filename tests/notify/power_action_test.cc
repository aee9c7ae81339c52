/*
 * Tests the power-action countdown and the mapping from a kind to a systemctl command.
 * RunPowerCountdown is driven by a fake clock that counts seconds without sleeping and records
 * every line shown, and by a fake probe that reports other runs as active on chosen asks. The
 * countdown tests check the lines shown, the seconds that passed and whether the action goes
 * ahead. PowerCommand and PowerKindFromFlags are checked as plain functions that return an
 * argument list and a kind.
 */
#include "notify/power_action.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/jobs.h"

namespace trx {
namespace {

// Seconds that pass when asked; can cancel at a given second.
class FakeClock : public CountdownClock {
 public:
  // `seconds` counts up from 1, so the default -1 never cancels. Setting cancelAtSecond = n makes
  // the nth wait report a stop.
  bool WaitOneSecond() override {
    ++seconds;
    return seconds != cancelAtSecond;
  }
  void Show(std::string_view line) override { lines.emplace_back(line); }
  int seconds = 0;
  int cancelAtSecond = -1;
  std::vector<std::string> lines;
};

// Other runs are active while asked at the listed asks (counted from 1).
class FakeOtherRuns : public OtherRunsProbe {
 public:
  explicit FakeOtherRuns(std::vector<int> activeAsks) : active(std::move(activeAsks)) {}
  // Asks are numbered from 1. The probe answers true only when the current ask's number is in
  // `active`.
  bool OtherRunsActive() override {
    ++asks;
    for (int ask : active) {
      if (ask == asks) return true;
    }
    return false;
  }
  std::vector<int> active;
  int asks = 0;
};

const std::string kWaiting = "Shutting down (Waiting for another running Tarvonix...)";
// Seconds below 10 get a leading space, keeping the text the same width: 1 gives "in  1sec", 12
// gives "in 12sec".
std::string Left(int seconds) {
  return "Shutting down (Auto executing will be done in " + std::string(seconds < 10 ? " " : "") +
         std::to_string(seconds) + "sec)";
}

// Each second shows one line and then waits, so a count of 3 shows 3, 2, 1 and takes 3 seconds
// before returning true.
TEST(PowerCountdown, CountsDownOneLinePerSecond) {
  FakeClock clock;
  FakeOtherRuns none({});
  EXPECT_TRUE(RunPowerCountdown(PowerKind::kShutdown, 3, &clock, &none));
  EXPECT_EQ(clock.seconds, 3);
  EXPECT_EQ(clock.lines, (std::vector<std::string>{Left(3), Left(2), Left(1)}));

  FakeClock standby;
  EXPECT_TRUE(RunPowerCountdown(PowerKind::kStandby, 12, &standby, &none));
  EXPECT_EQ(standby.lines.front(), "Entering standby mode. (Auto executing will be done in 12sec)");
  FakeClock hibernate;
  EXPECT_TRUE(RunPowerCountdown(PowerKind::kHibernate, 1, &hibernate, &none));
  EXPECT_EQ(hibernate.lines,
            std::vector<std::string>{"Entering hibernation mode. (Auto executing will be done "
                                     "in  1sec)"});
}

// The probe is asked once per second, before the line. Asks 1 and 2 show the waiting line, asks 3
// and 4 show 3 and 2, ask 5 restarts the count, and asks 6 to 8 show 3, 2, 1. That is 2 + 2 + 1 +
// 3 = 8 seconds.
TEST(PowerCountdown, AnotherActiveRunStartsTheCountAgain) {
  // Active at the first two asks, and again once the count has come down to 1.
  FakeClock clock;
  FakeOtherRuns others({1, 2, 5});
  EXPECT_TRUE(RunPowerCountdown(PowerKind::kShutdown, 3, &clock, &others));
  EXPECT_EQ(clock.lines, (std::vector<std::string>{kWaiting, kWaiting, Left(3), Left(2), kWaiting,
                                                   Left(3), Left(2), Left(1)}));
  // The action comes only after the other run has ended and the whole count has passed.
  EXPECT_EQ(clock.seconds, 8);
}

// The first wait passes and the second reports a stop, so only the 60 and 59 lines appear and the
// function returns false.
TEST(PowerCountdown, AStopSignalCancelsIt) {
  FakeClock clock;
  clock.cancelAtSecond = 2;
  FakeOtherRuns none({});
  EXPECT_FALSE(RunPowerCountdown(PowerKind::kShutdown, 60, &clock, &none));
  EXPECT_EQ(clock.lines, (std::vector<std::string>{Left(60), Left(59)}));
}

// Force adds --check-inhibitors=no, and kNone yields an empty command. kFinActForcePower with
// kFinActWaitCmd maps to kNone, so those two flags alone select no power action.
TEST(PowerCommand, SystemctlVerbsAndTheForceOption) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(PowerCommand(PowerKind::kStandby, false), (Args{"systemctl", "suspend"}));
  EXPECT_EQ(PowerCommand(PowerKind::kHibernate, false), (Args{"systemctl", "hibernate"}));
  EXPECT_EQ(PowerCommand(PowerKind::kShutdown, true),
            (Args{"systemctl", "poweroff", "--check-inhibitors=no"}));
  EXPECT_TRUE(PowerCommand(PowerKind::kNone, true).empty());
  EXPECT_EQ(PowerKindFromFlags(kFinActBuiltin | kFinActHibernate), PowerKind::kHibernate);
  EXPECT_EQ(PowerKindFromFlags(kFinActForcePower | kFinActWaitCmd), PowerKind::kNone);
}

}  // namespace
}  // namespace trx
