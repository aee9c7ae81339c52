// The number, size, time and rate formats of the summary.
#include "frontend/console_out.h"

#include <gtest/gtest.h>

namespace trx {
namespace {

TEST(ConsoleFormatsTest, CountsAndMiB) {
  EXPECT_EQ(FormatCount(0), "0");
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(1000), "1,000");
  EXPECT_EQ(FormatCount(1234567), "1,234,567");
  EXPECT_EQ(FormatCount(-1234), "-1,234");
  EXPECT_EQ(FormatMiB(1023), "0.0");
  EXPECT_EQ(FormatMiB(10485759), "10.0");
  EXPECT_EQ(FormatMiB(10485760), "10");
  EXPECT_EQ(FormatMiB(1073741824), "1,024");
}

TEST(ConsoleFormatsTest, DurationsAndRates) {
  EXPECT_EQ(FormatDuration(59999), "60.0 sec");
  EXPECT_EQ(FormatDuration(60000), "01:00");
  EXPECT_EQ(FormatDuration(3599999), "59:59");
  EXPECT_EQ(FormatDuration(3600000), "01:00:00");
  EXPECT_EQ(FormatRate(9.996), "10.00");
  EXPECT_EQ(FormatRate(9.5), "9.50");
  EXPECT_EQ(FormatRate(999.96), "1,000.0");
  EXPECT_EQ(FormatRate(12345.6), "12,346");
}

}  // namespace
}  // namespace trx
