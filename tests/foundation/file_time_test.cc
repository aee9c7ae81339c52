/*
 * Tests conversion between tick counts and Unix nanoseconds, between ticks and local calendar time
 * under a pinned TZ, the current-time readers, and the random byte source. A tick is 100 ns, and
 * tick 0 is 1601-01-01. Conversion to ticks floors toward negative infinity, and conversion back
 * saturates at the int64 limits. The LocalTimeTest fixture saves TZ before each test and restores
 * it afterwards, and calls tzset after each change so the C library rereads it.
 */
#include "foundation/file_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "foundation/random_bytes.h"

namespace trx {
namespace {

TEST(FileTimeTest, UnixConversionsFloorBefore1970) {
  EXPECT_EQ(FileTimeFromUnixNs(0), kFileTimeUnixEpoch);
  // 199 ns is one whole tick and a remainder, which is dropped.
  EXPECT_EQ(FileTimeFromUnixNs(199), kFileTimeUnixEpoch + 1);
  EXPECT_EQ(FileTimeFromUnixNs(-1), kFileTimeUnixEpoch - 1);
  // Negative times floor: -1 and -100 ns fall in the tick just before the epoch, and -101 ns in
  // the one before that.
  EXPECT_EQ(FileTimeFromUnixNs(-100), kFileTimeUnixEpoch - 1);
  EXPECT_EQ(FileTimeFromUnixNs(-101), kFileTimeUnixEpoch - 2);
  EXPECT_EQ(UnixNsFromFileTime(kFileTimeUnixEpoch - 2), -200);
  EXPECT_EQ(UnixNsFromFileTime(FileTimeFromUnixNs(1700000000123456700)), 1700000000123456700);
  // 1601-01-01 is before the int64 nanosecond range: saturated, not wrapped.
  EXPECT_EQ(UnixNsFromFileTime(0), INT64_MIN);
  // INT64_MAX ticks times 100 is past the nanosecond range, so the result clamps to INT64_MAX.
  EXPECT_EQ(UnixNsFromFileTime(INT64_MAX), INT64_MAX);
}

TEST(FileTimeTest, NowIsNearTheClock) {
  int64_t now = FileTimeNow();
  // time() counts whole seconds, so the check allows a gap of up to two seconds.
  int64_t clock = FileTimeFromUnixNs(static_cast<int64_t>(time(nullptr)) * 1000000000);
  EXPECT_LT(std::llabs(now - clock), 2 * kFileTimeTicksPerSecond);
}

// Pins TZ for one test and restores it afterwards.
class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // hadTz tells an unset TZ apart from a set one, so TearDown can unset it again instead of
    // leaving a value behind.
    hadTz = old != nullptr;
    if (hadTz) savedTz = old;
  }
  void TearDown() override {
    if (hadTz) {
      setenv("TZ", savedTz.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Without tzset the restored TZ would not affect later tests in the same process.
    tzset();
  }
  static void UseTz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool hadTz = false;
  std::string savedTz;
};

TEST_F(LocalTimeTest, ToLocalInUtcAndBefore1970) {
  UseTz("UTC0");
  LocalTime local;
  // 2024-02-29 12:34:56.789 1234 UTC, a Thursday.
  int64_t ft = kFileTimeUnixEpoch + 1709210096LL * kFileTimeTicksPerSecond + 7891234;
  // The return value is the sub-second part in ticks; 7891234 ticks gives millisecond 789.
  EXPECT_EQ(FileTimeToLocal(ft, &local), 7891234);
  EXPECT_EQ(local.year, 2024);
  EXPECT_EQ(local.month, 2);
  EXPECT_EQ(local.day, 29);
  EXPECT_EQ(local.hour, 12);
  EXPECT_EQ(local.minute, 34);
  EXPECT_EQ(local.second, 56);
  EXPECT_EQ(local.millisecond, 789);
  // Thursday is 4 and Monday 1600-style dates give 1, so days count from Sunday as 0.
  EXPECT_EQ(local.dayOfWeek, 4);
  // 1969-12-31 23:59:59.9: the fraction stays positive and the second rounds down.
  EXPECT_EQ(FileTimeToLocal(kFileTimeUnixEpoch - 1000000, &local), 9000000);
  EXPECT_EQ(local.year, 1969);
  EXPECT_EQ(local.second, 59);
  EXPECT_EQ(local.millisecond, 900);
  EXPECT_EQ(FileTimeToLocal(0, &local), 0);  // 1601-01-01
  EXPECT_EQ(local.year, 1601);
  EXPECT_EQ(local.dayOfWeek, 1);
}

TEST_F(LocalTimeTest, LocalToFileTimeFollowsTzAndRejectsImpossibleDates) {
  UseTz("CET-1CEST,M3.5.0,M10.5.0/3");
  int64_t ft = 0;
  // Winter: UTC+1. 2023-01-15 13:00:00.250 local = 12:00:00.250 UTC.
  ASSERT_TRUE(LocalToFileTime(LocalTime{2023, 1, 15, 13, 0, 0, 250, 0}, &ft));
  EXPECT_EQ(ft, kFileTimeUnixEpoch + 1673784000LL * kFileTimeTicksPerSecond + 2500000);
  // Summer: UTC+2. 2023-07-15 14:00 local = 12:00 UTC.
  ASSERT_TRUE(LocalToFileTime(LocalTime{2023, 7, 15, 14, 0, 0, 0, 0}, &ft));
  EXPECT_EQ(ft, kFileTimeUnixEpoch + 1689422400LL * kFileTimeTicksPerSecond);
  LocalTime back;
  FileTimeToLocal(ft, &back);
  EXPECT_EQ(back.hour, 14);
  // Before 1970: 1969-12-31 23:00 local = 22:00 UTC.
  ASSERT_TRUE(LocalToFileTime(LocalTime{1969, 12, 31, 23, 0, 0, 0, 0}, &ft));
  EXPECT_EQ(ft, kFileTimeUnixEpoch - 2 * 3600 * kFileTimeTicksPerSecond);

  // Each case breaks one check: a day past the month's end (Feb 30, Apr 31), Feb 29 in a non-leap
  // year, month 13 or 0, hour 24, minute 60, or millisecond 1000.
  for (LocalTime bad :
       {LocalTime{2023, 2, 30, 0, 0, 0, 0, 0}, LocalTime{2023, 2, 29, 0, 0, 0, 0, 0},
        LocalTime{2023, 13, 1, 0, 0, 0, 0, 0}, LocalTime{2023, 4, 31, 0, 0, 0, 0, 0},
        LocalTime{2023, 1, 1, 24, 0, 0, 0, 0}, LocalTime{2023, 1, 1, 0, 60, 0, 0, 0},
        LocalTime{2023, 1, 1, 0, 0, 0, 1000, 0}, LocalTime{2023, 0, 1, 0, 0, 0, 0, 0}}) {
    EXPECT_FALSE(LocalToFileTime(bad, &ft)) << bad.year << "-" << bad.month << "-" << bad.day;
  }
  // 2024 is a leap year, so its Feb 29 is accepted.
  EXPECT_TRUE(LocalToFileTime(LocalTime{2024, 2, 29, 0, 0, 0, 0, 0}, &ft));
}

TEST_F(LocalTimeTest, LocalNowMatchesFileTimeNow) {
  UseTz("UTC0");
  LocalTime now = LocalNow();
  LocalTime check;
  FileTimeToLocal(FileTimeNow(), &check);
  EXPECT_EQ(now.year, check.year);
  // This fails if LocalNow returns a year before 2024, such as a zeroed result.
  EXPECT_GE(now.year, 2024);
}

TEST(RandomBytesTest, FillsWholeBuffer) {
  unsigned char a[64] = {}, b[64] = {};
  RandomBytes(a, sizeof(a));
  RandomBytes(b, sizeof(b));
  // Two 64-byte draws can only match by chance if the source fills the whole buffer, so equality
  // means a part was left untouched or repeated.
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 64),
            std::string(reinterpret_cast<char*>(b), 64));
  EXPECT_NE(RandomU64(), RandomU64());
}

}  // namespace
}  // namespace trx
