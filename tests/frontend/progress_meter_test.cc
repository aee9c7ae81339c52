// The progress line: which totals it measures against, the smoothed rate, the time left and
// the share that never goes down.
#include "frontend/progress_meter.h"

#include <gtest/gtest.h>

namespace trx {
namespace {

constexpr int64_t kMiB = 1048576;

RunStats Running(uint32_t ms, int64_t written) {
  RunStats s;
  s.elapsedMs = ms;
  s.execElapsedMs = ms;
  s.total.writeTrans = written;
  return s;
}

TEST(ProgressOfTest, TotalsFromTheEstimateOrTheFinishedWalk) {
  RunStats s = Running(2000, 25 * kMiB);
  EXPECT_FALSE(ProgressOf(s).known) << "a walk still going has no totals";

  s.preTotal.writeTrans = 100 * kMiB;
  s.preTotal.writeFiles = 10;
  ProgressFigures f = ProgressOf(s);
  EXPECT_TRUE(f.known);
  EXPECT_TRUE(f.inBytes);
  EXPECT_EQ(f.total, 100 * kMiB);
  EXPECT_EQ(f.done, 25 * kMiB);

  s.estimating = 1;
  EXPECT_FALSE(ProgressOf(s).known) << "nothing while the estimate pass counts";
  s.estimating = 0;

  // Once every source is read the reader's own counters are the exact totals.
  s.walkDone = 1;
  s.total.readTrans = 80 * kMiB;
  EXPECT_EQ(ProgressOf(s).total, 80 * kMiB);
  // More written than the total (a file grew) is counted as all of it.
  s.total.writeTrans = 90 * kMiB;
  EXPECT_EQ(ProgressOf(s).done, 80 * kMiB);
}

TEST(ProgressOfTest, CountsFilesWhenNoBytesMove) {
  RunStats s = Running(2000, 0);
  s.walkDone = 1;
  s.total.readFiles = 40;
  s.total.writeFiles = 10;
  ProgressFigures f = ProgressOf(s);
  ASSERT_TRUE(f.known);
  EXPECT_FALSE(f.inBytes);
  EXPECT_EQ(f.done, 10);
  EXPECT_EQ(f.total, 40);
  s.total.readFiles = 0;
  EXPECT_FALSE(ProgressOf(s).known) << "nothing to do: no line";
}

TEST(RateWindowTest, AveragesTheLastSecondsOnly) {
  RateWindow w;
  double rate = 0;
  w.Add(0, 0);
  EXPECT_FALSE(w.PerSecond(&rate)) << "one sample is no rate";
  w.Add(500, 50);
  EXPECT_FALSE(w.PerSecond(&rate)) << "half a second is too short";
  w.Add(1000, 100);
  ASSERT_TRUE(w.PerSecond(&rate));
  EXPECT_DOUBLE_EQ(rate, 100.0);
  // 10 s at 100 units/s, then 5 s at 1000 units/s: the window sees the new speed alone.
  for (uint64_t ms = 1500; ms <= 10000; ms += 500) w.Add(ms, static_cast<int64_t>(ms / 10));
  for (uint64_t ms = 10500; ms <= 15000; ms += 500) {
    w.Add(ms, 1000 + static_cast<int64_t>(ms - 10000));
  }
  ASSERT_TRUE(w.PerSecond(&rate));
  EXPECT_DOUBLE_EQ(rate, 1000.0);
  // A stall over the whole window: no rate, so no time left is guessed.
  for (uint64_t ms = 15500; ms <= 21000; ms += 500) w.Add(ms, 6000);
  EXPECT_FALSE(w.PerSecond(&rate));
}

TEST(ProgressLineTest, Formats) {
  struct Case {
    int percent;
    ProgressFigures figures;
    int64_t eta;
    const char* line;
  } cases[] = {
      {0, {true, true, 0, 100 * kMiB}, -1, "  0% (0.0 / 100 MiB)"},
      {42, {true, true, 42 * kMiB, 100 * kMiB}, 83, " 42% (42 / 100 MiB)  ETA 0:01:23"},
      {99, {true, true, kMiB / 2, 5 * kMiB}, 3600 * 27 + 61, " 99% (0.5 / 5.0 MiB)  ETA 27:01:01"},
      {100, {true, false, 1234, 1234}, 0, "100% (1,234 / 1,234 files)  ETA 0:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgressLine(c.percent, c.figures, c.eta), c.line);
  }
}

TEST(ProgressMeterTest, ShareNeverGoesDownAndEndsAtHundred) {
  ProgressMeter meter;
  RunStats s = Running(500, 10 * kMiB);
  s.preTotal.writeTrans = 100 * kMiB;
  EXPECT_EQ(meter.Update(s), "") << "a young run shows nothing";
  EXPECT_EQ(meter.Completed(), "") << "nor at its end";

  s = Running(1000, 20 * kMiB);
  s.preTotal.writeTrans = 100 * kMiB;
  EXPECT_EQ(meter.Update(s), " 20% (20 / 100 MiB)") << "no time left before a rate";
  // The walk ends and the real total is larger than the estimate: the share holds.
  s = Running(2000, 30 * kMiB);
  s.walkDone = 1;
  s.total.readTrans = 200 * kMiB;
  // 20 MiB in 1.5 s, 170 MiB left.
  EXPECT_EQ(meter.Update(s), " 20% (30 / 200 MiB)  ETA 0:00:13");
  // Everything written is still not the end of the run, and has no time left.
  s = Running(3000, 200 * kMiB);
  s.walkDone = 1;
  s.total.readTrans = 200 * kMiB;
  EXPECT_EQ(meter.Update(s), " 99% (200 / 200 MiB)") << "nothing left to time";
  EXPECT_EQ(meter.Completed(), "100% (200 / 200 MiB)");
  meter.Reset();
  EXPECT_FALSE(meter.Shown());
}

}  // namespace
}  // namespace trx
