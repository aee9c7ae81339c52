// The numbers the settings and job files keep for the run modes: every number reads as one mode,
// and a number outside the known ones as the mode the run used for it before.
#include <gtest/gtest.h>

#include "frontend/run_form.h"
#include "settings/settings.h"

namespace trx {
namespace {

TEST(RunFormTest, NumbersReadAsModes) {
  struct Case {
    int number;
    DiskMode disk;
    DstTimeMode dstTime;
    ForceStart forceStart;
    FileLogMode fileLog;
  };
  const Case cases[] = {
      {0, DiskMode::kAuto, DstTimeMode::kNever, ForceStart::kWait, FileLogMode::kOff},
      {1, DiskMode::kSame, DstTimeMode::kWhenCoarse, ForceStart::kAtOnce, FileLogMode::kAutoName},
      {2, DiskMode::kDiff, DstTimeMode::kAlways, ForceStart::kLimitOnly, FileLogMode::kGivenName},
      {3, DiskMode::kAuto, DstTimeMode::kNever, ForceStart::kLimitOnly, FileLogMode::kAutoName},
      {-1, DiskMode::kAuto, DstTimeMode::kNever, ForceStart::kWait, FileLogMode::kAutoName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(DiskModeFromNumber(c.number), c.disk);
    EXPECT_EQ(DstTimeModeFromNumber(c.number), c.dstTime);
    EXPECT_EQ(ForceStartFromNumber(c.number), c.forceStart);
    EXPECT_EQ(FileLogModeFromNumber(c.number), c.fileLog);
  }
}

TEST(RunFormTest, SettingsGiveTheModes) {
  Settings settings;
  settings.disk_mode = 2;
  settings.dlsvt = 1;
  settings.force_start = 5;
  settings.filelog_mode = 0;
  RunForm form;
  form.closeMode = CloseMode::kForce;
  form.InitFromSettings(settings);
  EXPECT_EQ(form.diskMode, DiskMode::kDiff);
  EXPECT_EQ(form.dstTimeMode, DstTimeMode::kWhenCoarse);
  EXPECT_EQ(form.forceStart, ForceStart::kLimitOnly);
  EXPECT_EQ(form.fileLogMode, FileLogMode::kOff);
  EXPECT_EQ(form.closeMode, CloseMode::kStay);
}

}  // namespace
}  // namespace trx
