/*
 * Checks how filter date and size texts are parsed. Relative dates such as "-1D" are measured from
 * a fixed now. Absolute local dates have their missing fields filled to the start or end of the
 * span the text names. Sizes may carry binary suffixes. Expected values come from UtcFileTime, a
 * separate calendar conversion, in a zone fixed nine hours east of UTC. Each table row runs as its
 * own named test, and a refused text must leave the outputs as they were.
 */
#include "frontend/filter_values.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

namespace trx {
namespace {

// File time counts ten million ticks per second, so one tick is 100 ns; every expected value below
// is in these ticks.
constexpr int64_t kSecond = 10'000'000;
constexpr int64_t kDay = 86400 * kSecond;
// 2024-06-15 12:00:00 UTC as a file time.
constexpr int64_t kNow = 133629264000000000;

// File time of a UTC calendar time (days-from-civil).
int64_t UtcFileTime(int y, int m, int d, int hh, int mm, int ss, int ms) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its year; for 2024-01-01, y becomes 2023.
  y -= m <= 2;
  // Floor division into 400-year eras of 146097 days, which also holds for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March: June gives (153*3+2)/5 = 92, so 15 June is day 106;
  // January gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-06-15: era 5, yoe 24, doe 8872, so 5*146097 + 8872 - 719468 = 19889 days after
  // 1970-01-01.
  const int64_t unixDays = era * 146097 + doe - 719468;
  const int64_t unixSeconds = unixDays * 86400 + hh * 3600 + mm * 60 + ss;
  // There are 10000 ticks per millisecond; the added constant moves the Unix-based count onto the
  // file-time scale.
  return unixSeconds * kSecond + ms * int64_t{10000} + 116444736000000000;
}

// The tests run in a fixed zone without daylight saving, nine hours east of UTC,
// so absolute dates show the local-to-UTC shift.
constexpr int64_t kZoneOffset = 9 * 3600 * kSecond;

class FilterDateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In a POSIX TZ string the offset sign is reversed, so -9 means local time is ahead of UTC;
    // tzset makes the C library reread TZ before any case parses.
    setenv("TZ", "XST-9", 1);
    tzset();
  }
};

// Guards the table: if kNow and UtcFileTime disagreed, the relative rows and the absolute rows
// would rest on different clocks.
TEST_F(FilterDateTest, SanityOfTheNowConstant) {
  EXPECT_EQ(UtcFileTime(2024, 6, 15, 12, 0, 0, 0), kNow);
}

struct DateCase {
  const char* name;
  const char* text;
  DateBound bound;
  bool ok;
  int64_t expected;  // file time when ok
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name << " \"" << c.text << '"'; }

// Inherits FilterDateTest so the time zone is set before any row runs.
class FilterDateTableTest : public FilterDateTest,
                            public ::testing::WithParamInterface<DateCase> {};

TEST_P(FilterDateTableTest, Parses) {
  const DateCase& c = GetParam();
  // A value no parse would yield, so the test can see that a refused text writes nothing.
  int64_t fileTime = -7;
  bool hasBound = false;
  const bool ok = ParseFilterDate(c.text, c.bound, kNow, &fileTime, &hasBound);
  ASSERT_EQ(ok, c.ok);
  if (!ok) {
    EXPECT_EQ(fileTime, -7) << "a refused text leaves the output alone";
    return;
  }
  EXPECT_TRUE(hasBound);
  EXPECT_EQ(fileTime, c.expected);
}

constexpr DateBound kFrom = DateBound::kFrom;
constexpr DateBound kTo = DateBound::kTo;

// Local wall time in the test zone as a file time lies nine hours before the same digits read as
// UTC; Local(2024,1,1,5,0,0,0) is 2023-12-31 20:00 UTC.
int64_t Local(int y, int m, int d, int hh, int mm, int ss, int ms) {
  return UtcFileTime(y, m, d, hh, mm, ss, ms) - kZoneOffset;
}

// CountOverflows has 20 digits, beyond int64. ProductOverflows is 10^12 weeks at 6.048*10^12 ticks
// each, far past 2^63. For SumOverflows, 10675199 days is 9,223,371,936,000,000,000 ticks, just
// under the int64 maximum, so only adding kNow overflows. A kTo bound fills each missing field
// with its last value, down to 999 ms.
const DateCase kDateCases[] = {
    // Relative forms: now plus a signed count of the unit.
    {"Weeks", "-52W", kFrom, true, kNow - 52 * 7 * kDay},
    {"Days", "-1D", kTo, true, kNow - kDay},
    {"FutureDays", "+2D", kFrom, true, kNow + 2 * kDay},
    {"Hours", "-3h", kFrom, true, kNow - 3 * 3600 * kSecond},
    {"Minutes", "-15m", kFrom, true, kNow - 15 * 60 * kSecond},
    {"Seconds", "-30s", kFrom, true, kNow - 30 * kSecond},
    {"ZeroDays", "-0D", kFrom, true, kNow},
    {"LowerCaseDay", "-1d", kFrom, false, 0},
    {"UpperCaseMinute", "-1M", kFrom, false, 0},
    {"NoUnit", "-12", kFrom, false, 0},
    {"NoNumber", "-D", kFrom, false, 0},
    {"SignOnly", "+", kFrom, false, 0},
    {"Fraction", "-1.5D", kFrom, false, 0},
    {"DoubleSign", "--1D", kFrom, false, 0},
    {"BlankInside", "- 1D", kFrom, false, 0},
    {"CountOverflows", "-99999999999999999999W", kFrom, false, 0},
    {"ProductOverflows", "-1000000000000W", kFrom, false, 0},
    {"SumOverflows", "+10675199D", kFrom, false, 0},
    // Absolute forms in local time, missing fields filled by the bound.
    {"DayFrom", "20240101", kFrom, true, Local(2024, 1, 1, 0, 0, 0, 0)},
    {"DayTo", "20240101", kTo, true, Local(2024, 1, 1, 23, 59, 59, 999)},
    {"HourFrom", "2024010112", kFrom, true, Local(2024, 1, 1, 12, 0, 0, 0)},
    {"HourTo", "2024010112", kTo, true, Local(2024, 1, 1, 12, 59, 59, 999)},
    {"MinuteTo", "202401011230", kTo, true, Local(2024, 1, 1, 12, 30, 59, 999)},
    {"SecondFrom", "20240101123045", kFrom, true, Local(2024, 1, 1, 12, 30, 45, 0)},
    {"SecondTo", "20240101123045", kTo, true, Local(2024, 1, 1, 12, 30, 45, 999)},
    {"Dashes", "2024-01-01", kFrom, true, Local(2024, 1, 1, 0, 0, 0, 0)},
    {"Slashes", "2024/12/31", kTo, true, Local(2024, 12, 31, 23, 59, 59, 999)},
    {"AllSeparators", "2024-01-01 12:30:45", kFrom, true, Local(2024, 1, 1, 12, 30, 45, 0)},
    {"DateAndMinutes", "2024/01/01 12:30", kFrom, true, Local(2024, 1, 1, 12, 30, 0, 0)},
    {"RepeatedSeparator", "2024--01  01", kFrom, true, Local(2024, 1, 1, 0, 0, 0, 0)},
    {"LeapDay", "20240229", kFrom, true, Local(2024, 2, 29, 0, 0, 0, 0)},
    {"LeadingZeros", "0020240101", kFrom, true, Local(2024, 1, 1, 0, 0, 0, 0)},
    {"NewYearCrossesUtcDay", "20240101 05", kFrom, true, Local(2024, 1, 1, 5, 0, 0, 0)},
    // Digit groups must be even, the last one too.
    {"OddInnerGroup", "2024-1-01", kFrom, false, 0},
    {"OddFirstGroup", "202-40101", kFrom, false, 0},
    {"OddLastGroup", "20240101 1", kFrom, false, 0},
    {"OddTotal", "202401011", kFrom, false, 0},
    {"Letter", "2024010a", kFrom, false, 0},
    {"Dots", "2024.01.01", kFrom, false, 0},
    {"TooShort", "240101", kFrom, false, 0},
    {"BlankOnly", "  ", kFrom, false, 0},
    // Impossible dates and times.
    {"Feb30", "20230230", kFrom, false, 0},
    {"Feb29NonLeap", "20230229", kFrom, false, 0},
    {"Month13", "20241301", kFrom, false, 0},
    {"Month0", "20240001", kFrom, false, 0},
    {"Day0", "20240100", kFrom, false, 0},
    {"Hour24", "2024010124", kFrom, false, 0},
    {"Minute60", "202401011260", kFrom, false, 0},
    {"Second60", "20240101123060", kFrom, false, 0},
    {"SixDigitYear", "2024010112304500", kFrom, false, 0},
    {"FarTooLong", "20240101123045000000000000", kFrom, false, 0},
};

// Names each instance after its row, so a failure points at one case.
INSTANTIATE_TEST_SUITE_P(Cases, FilterDateTableTest, ::testing::ValuesIn(kDateCases),
                         [](const ::testing::TestParamInfo<DateCase>& p) {
                           return std::string(p.param.name);
                         });

// An empty date is accepted as no bound at all, and the time output stays as it was.
TEST_F(FilterDateTest, EmptyTextIsNoBound) {
  int64_t fileTime = -7;
  bool hasBound = true;
  ASSERT_TRUE(ParseFilterDate("", DateBound::kTo, kNow, &fileTime, &hasBound));
  EXPECT_FALSE(hasBound);
  EXPECT_EQ(fileTime, -7);
}

struct SizeCase {
  const char* name;
  const char* text;
  bool ok;
  bool hasBound;
  int64_t bytes;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name << " \"" << c.text << '"'; }

class FilterSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FilterSizeTest, Parses) {
  const SizeCase& c = GetParam();
  int64_t bytes = -7;
  // Starts opposite to the expected flag, so a row passes only if the parser writes it.
  bool hasBound = !c.hasBound;
  const bool ok = ParseFilterSize(c.text, &bytes, &hasBound);
  ASSERT_EQ(ok, c.ok);
  if (!ok) {
    EXPECT_EQ(bytes, -7) << "a refused text leaves the output alone";
    return;
  }
  EXPECT_EQ(hasBound, c.hasBound);
  if (c.hasBound) {
    EXPECT_EQ(bytes, c.bytes);
  }
}

constexpr int64_t kKi = 1024;

// A leading 0 reads as octal and 0x as hex. A K, M, G or T suffix in either case multiplies by
// powers of 1024. Values above 2147483647 are clamped to it before the suffix applies. 8388607T is
// (2^23 - 1) * 2^40, which fits in int64; 8388608T is 2^63 and is refused.
const SizeCase kSizeCases[] = {
    {"Empty", "", true, false, 0},
    {"BlankOnly", "   ", true, false, 0},
    {"Plain", "100", true, true, 100},
    {"Zero", "0", true, true, 0},
    {"Kilo", "1K", true, true, kKi},
    {"KiloLower", "1k", true, true, kKi},
    {"Mega", "100M", true, true, 100 * kKi* kKi},
    {"Giga", "2g", true, true, 2 * kKi* kKi* kKi},
    {"Tera", "1T", true, true, kKi* kKi* kKi* kKi},
    {"Hex", "0x10", true, true, 16},
    {"HexUpperWithSuffix", "0X1fK", true, true, 31 * kKi},
    {"Octal", "010", true, true, 8},
    {"Blanks", " 100 ", true, true, 100},
    {"BlankBeforeSuffix", "100 K", true, true, 100 * kKi},
    {"PlusSign", "+5", true, true, 5},
    {"MinusZero", "-0", true, true, 0},
    {"ClampedTo32Bits", "99999999999", true, true, 2147483647},
    {"ClampedThenKilo", "99999999999K", true, true, 2147483647 * kKi},
    {"LargestTera", "8388607T", true, true, 8388607 * kKi* kKi* kKi* kKi},
    {"Negative", "-1", false, false, 0},
    {"NegativeClamped", "-99999999999", false, false, 0},
    {"TwoLetterSuffix", "1KB", false, false, 0},
    {"OtherSuffix", "1X", false, false, 0},
    {"Words", "abc", false, false, 0},
    {"SuffixOnly", "K", false, false, 0},
    {"OctalWithEight", "08", false, false, 0},
    {"HexWithoutDigits", "0x", false, false, 0},
    {"TwoNumbers", "1 2", false, false, 0},
    {"TeraOverflows", "8388608T", false, false, 0},
    {"ClampedTeraOverflows", "99999999999T", false, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, FilterSizeTest, ::testing::ValuesIn(kSizeCases),
                         [](const ::testing::TestParamInfo<SizeCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace trx
