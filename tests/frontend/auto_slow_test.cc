// The automatic slow-down loop: lowers the level only when a held run still sees the pressure,
// raises it after calm, and never throttles a run that causes all the pressure itself.
#include <gtest/gtest.h>

#include <vector>

#include "frontend/auto_slow.h"

namespace trx {
namespace {

constexpr int kUnknown = -1;

PressureSample Pct(int pct) {
  PressureSample s;
  s.known = pct != kUnknown;
  s.stallPct = pct == kUnknown ? 0 : pct;
  return s;
}

struct Expect {
  int pct;  // the sample fed
  AutoSlowEvent event;
  int level;
  bool hold;
};

void Drive(AutoSlowLoop& loop, const std::vector<Expect>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "sample " << i << " (" << steps[i].pct << " %)");
    AutoSlowStep step = loop.Next(Pct(steps[i].pct));
    EXPECT_EQ(step.event, steps[i].event);
    EXPECT_EQ(step.level, steps[i].level);
    EXPECT_EQ(step.hold, steps[i].hold);
    EXPECT_EQ(loop.Holding(), steps[i].hold);
  }
}

using E = AutoSlowEvent;

TEST(AutoSlowLoopTest, LowersStepByStepWhileHeldRunStillSeesPressure) {
  AutoSlowLoop loop;
  Drive(loop, {
                  {90, E::kNone, 10, false},
                  {90, E::kProbeStarted, 10, true},
                  {70, E::kLowered, 9, false},  // the run was held: others stall
                  {45, E::kNone, 9, false},
                  {40, E::kProbeStarted, 9, true},
                  {40, E::kLowered, 8, false},
              });
}

// Two lowerings, from the top to level 8.
void LowerTwice(AutoSlowLoop& loop) {
  Drive(loop, {{90, E::kNone, 10, false},
               {90, E::kProbeStarted, 10, true},
               {90, E::kLowered, 9, false},
               {90, E::kNone, 9, false},
               {90, E::kProbeStarted, 9, true},
               {90, E::kLowered, 8, false}});
}

TEST(AutoSlowLoopTest, RaisesStepByStepAfterCalmRuns) {
  AutoSlowLoop loop;
  LowerTwice(loop);
  Drive(loop, {{15, E::kNone, 8, false},
               {0, E::kNone, 8, false},
               {10, E::kNone, 8, false},
               {25, E::kNone, 8, false},  // not calm: the count starts again
               {0, E::kNone, 8, false},
               {0, E::kNone, 8, false},
               {0, E::kNone, 8, false},
               {0, E::kRaised, 9, false},
               {0, E::kNone, 9, false},
               {0, E::kNone, 9, false},
               {0, E::kNone, 9, false},
               {0, E::kRaised, 10, false},
               {0, E::kNone, 10, false}});
}

TEST(AutoSlowLoopTest, MiddleFiguresAreProbedBelowTheTopOnly) {
  AutoSlowTuning tune;
  tune.probeGap = 3;
  AutoSlowLoop loop(tune);
  Drive(loop, {{30, E::kNone, 10, false}, {30, E::kNone, 10, false}, {30, E::kNone, 10, false}});
  LowerTwice(loop);
  Drive(loop, {{30, E::kNone, 8, false},
               {30, E::kProbeStarted, 8, true},
               {30, E::kKept, 8, false},  // others stall a little: stay
               {30, E::kNone, 8, false},
               {30, E::kNone, 8, false},
               {30, E::kProbeStarted, 8, true},
               {10, E::kOwnPressure, 9, false}});
}

TEST(AutoSlowLoopTest, PressureGoneWhileHeldIsTheRunsOwn) {
  AutoSlowTuning tune;
  tune.quietAfterOwn = 6;
  AutoSlowLoop loop(tune);
  Drive(loop, {
                  {100, E::kNone, 10, false},
                  {100, E::kProbeStarted, 10, true},
                  {5, E::kOwnPressure, 10, false},
                  // For a while high samples are taken as the run's own: no probe.
                  {100, E::kNone, 10, false},
                  {100, E::kNone, 10, false},
                  {100, E::kNone, 10, false},
                  {100, E::kNone, 10, false},
                  {100, E::kNone, 10, false},
                  // Then the pressure is looked at again.
                  {100, E::kNone, 10, false},
                  {100, E::kProbeStarted, 10, true},
              });
}

TEST(AutoSlowLoopTest, OwnPressureBelowTheTopRaisesTheLevelBackUp) {
  AutoSlowLoop loop;
  LowerTwice(loop);
  // Others have stopped; the run's own I/O keeps the figure high.
  Drive(loop, {{90, E::kNone, 8, false},
               {90, E::kProbeStarted, 8, true},
               {0, E::kOwnPressure, 9, false},
               {90, E::kNone, 9, false},
               {90, E::kNone, 9, false},
               {90, E::kNone, 9, false},
               {90, E::kRaised, 10, false}});
}

TEST(AutoSlowLoopTest, UnknownSamplesDecideNothing) {
  AutoSlowLoop loop;
  Drive(loop, {
                  {90, E::kNone, 10, false},
                  {kUnknown, E::kNone, 10, false},
                  {90, E::kNone, 10, false},
                  {90, E::kProbeStarted, 10, true},
                  {kUnknown, E::kNone, 10, false},  // the probe ends without a verdict
                  {90, E::kNone, 10, false},
              });
}

TEST(AutoSlowLoopTest, LowestLevelKeepsAndSpacesItsProbes) {
  AutoSlowTuning tune;
  tune.probeGap = 4;
  AutoSlowLoop loop(tune);
  for (int i = 0; i < 9; ++i) {
    loop.Next(Pct(90));
    loop.Next(Pct(90));
    ASSERT_EQ(loop.Next(Pct(90)).event, E::kLowered);
  }
  ASSERT_EQ(loop.Level(), 1);
  Drive(loop, {{90, E::kNone, 1, false},
               {90, E::kProbeStarted, 1, true},
               {90, E::kKept, 1, false},
               {90, E::kNone, 1, false},
               {90, E::kNone, 1, false},
               {90, E::kNone, 1, false},
               {90, E::kProbeStarted, 1, true}});
}

// A model of the figure: the run adds stall in proportion to the share of time it works at its
// level (none while held), other tasks add theirs; the union is at most 100 %.
int ModelPressure(const AutoSlowLoop& loop, int othersPct) {
  static constexpr int kWorkPct[11] = {0, 5, 10, 20, 30, 45, 60, 70, 80, 90, 100};
  int own = loop.Holding() ? 0 : kWorkPct[loop.Level()];
  return std::min(100, own + othersPct);
}

TEST(AutoSlowLoopTest, RunAloneKeepsItsSpeedAndYieldsToOthersThenRecovers) {
  AutoSlowLoop loop;
  // Alone: its own I/O stalls it all the time, yet it stays at the top (probes aside).
  int probes = 0;
  for (int i = 0; i < 400; ++i) {
    AutoSlowStep step = loop.Next(Pct(ModelPressure(loop, 0)));
    ASSERT_EQ(step.level, kAutoSlowTop) << "sample " << i;
    probes += step.event == E::kProbeStarted ? 1 : 0;
  }
  EXPECT_LE(probes, 400 / 40);
  // Others stall heavily: down to the lowest level.
  for (int i = 0; i < 100; ++i) loop.Next(Pct(ModelPressure(loop, 60)));
  EXPECT_EQ(loop.Level(), 1);
  // They stop: back to the top.
  for (int i = 0; i < 100 && loop.Level() < kAutoSlowTop; ++i) {
    loop.Next(Pct(ModelPressure(loop, 0)));
  }
  EXPECT_EQ(loop.Level(), kAutoSlowTop);
}

}  // namespace
}  // namespace trx
