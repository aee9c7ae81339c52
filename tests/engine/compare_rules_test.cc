// The overwrite rules as a table: sizes, times within and outside the grace, the coarse
// two-second step, the daylight-saving allowance, ByNewer, NoOverwrite / Always, and sums at
// the ends of the 64-bit range that must saturate rather than wrap.
#include "engine/compare_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tests/support/case_name.h"

namespace trx {
namespace {

// Every time in the table is built from this unit, so kSec / 10 is a tenth of a second and 19 *
// kSec / 10 is 1.9 s past kT.
constexpr int64_t kSec = kFileTimeSecond;
// One daylight-saving shift, used as a whole offset (kT + kHour, kT - kHour) in the cases that
// test the allowance.
constexpr int64_t kHour = kDaylightShift;
// kMax and kMin are used only by the saturation cases and the SaturatingAdd test at the end.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// A whole-second base time, so sub-second parts are only where a case puts them.
constexpr int64_t kT = 133000000000000000;

// Volume pairs.
constexpr CompareVolumes kFineFine{0, true, true, 1};          // two local fine volumes
// In the cases below this pair skips times 1.9 s apart and copies 2.1 s apart. With mode 1 it also
// forgives a shift of exactly one hour either way, which the fine pair does not.
constexpr CompareVolumes kFineCoarse{10000, false, false, 1};  // e.g. ext4 and exfat/vfat
// Differs from kFineFine only in the last field, which turns a one-hour difference into a skip
// even on two fine volumes.
constexpr CompareVolumes kFineFineDst2{0, true, true, 2};      // allowance always

// A single table row: the rule, the volume pair, source and destination as {size, time}, and the
// result CompareByRule must return.
struct RuleCase {
  const char* name;
  OverwriteRule rule;
  CompareVolumes vols;
  CompareSide src;
  CompareSide dst;
  CompareResult want;
};

// Lets gtest show a failing row by its name rather than by the struct's raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class CompareRuleTest : public ::testing::TestWithParam<RuleCase> {};

// The argument order is rule, source, destination, volumes, so the source side is the first
// CompareSide of each row.
TEST_P(CompareRuleTest, Decides) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(CompareByRule(c.rule, c.src, c.dst, c.vols), c.want);
}

constexpr auto kCopy = CompareResult::kCopy;
constexpr auto kSkip = CompareResult::kSkip;
// BySizeDate copies whenever the sizes differ; with equal sizes the cases turn on the time
// difference alone.
constexpr auto kSize = OverwriteRule::BySizeDate;
// ByNewer ignores size: the two rows with sizes 10 and 99 are decided by which time is later.
constexpr auto kNewer = OverwriteRule::ByNewer;

// In SaturatesAtTheTop, kMax - 10 plus a grace of 100 can only reach the destination's kMax when
// the sum clamps there; a wrapped sum would land near kMin and turn the expected skip into a copy.
INSTANTIATE_TEST_SUITE_P(
    Rules, CompareRuleTest,
    ::testing::Values(
        RuleCase{"SizesDiffer", kSize, kFineFine, {10, kT}, {11, kT}, kCopy},
        RuleCase{"EqualSizeAndTime", kSize, kFineFine, {10, kT}, {10, kT}, kSkip},
        RuleCase{"FineVolumesNoGrace", kSize, kFineFine, {10, kT}, {10, kT + 1}, kCopy},
        RuleCase{
            "CoarsePair1_9sSkips", kSize, kFineCoarse, {10, kT}, {10, kT + 19 * kSec / 10}, kSkip},
        RuleCase{
            "CoarsePair2_1sCopies", kSize, kFineCoarse, {10, kT}, {10, kT + 21 * kSec / 10}, kCopy},
        RuleCase{"CoarsePairBothFractionalUsesRunGrace",
                 kSize,
                 kFineCoarse,
                 {10, kT + kSec / 2},
                 {10, kT + kSec / 4},
                 kCopy},
        RuleCase{"CoarsePairLargeGraceWins",
                 kSize,
                 {50000000, false, false, 0},
                 {10, kT},
                 {10, kT + 4 * kSec},
                 kSkip},
        RuleCase{"DaylightShiftForgivenOnCoarsePair",
                 kSize,
                 kFineCoarse,
                 {10, kT},
                 {10, kT + kHour},
                 kSkip},
        RuleCase{"DaylightShiftBackwards", kSize, kFineCoarse, {10, kT}, {10, kT - kHour}, kSkip},
        RuleCase{"DaylightShiftNotForgivenOnFinePair",
                 kSize,
                 kFineFine,
                 {10, kT},
                 {10, kT + kHour},
                 kCopy},
        RuleCase{"DaylightShiftAlwaysWithMode2",
                 kSize,
                 kFineFineDst2,
                 {10, kT},
                 {10, kT + kHour},
                 kSkip},
        RuleCase{"DaylightModeOffCopies",
                 kSize,
                 {10000, false, false, 0},
                 {10, kT},
                 {10, kT + kHour},
                 kCopy},
        RuleCase{"NewerSourceCopies", kNewer, kFineFine, {10, kT + 1}, {99, kT}, kCopy},
        RuleCase{"NewerDestinationSkips", kNewer, kFineFine, {10, kT}, {99, kT + 1}, kSkip},
        RuleCase{"NewerWithinGraceSkips", kNewer, kFineCoarse, {10, kT + kSec}, {10, kT}, kSkip},
        RuleCase{"NewerBeyondGraceCopies",
                 kNewer,
                 {10000, false, false, 0},
                 {10, kT + 3 * kSec},
                 {10, kT},
                 kCopy},
        RuleCase{"NewerWithinTheHourForgivenWithAllowance",
                 kNewer,
                 kFineCoarse,
                 {10, kT + 3 * kSec},
                 {10, kT},
                 kSkip},
        RuleCase{"NewerByOneHourForgiven", kNewer, kFineCoarse, {10, kT + kHour}, {10, kT}, kSkip},
        RuleCase{"NoOverwriteNeverCopies",
                 OverwriteRule::NoOverwrite,
                 kFineFine,
                 {1, kT},
                 {2, kT - kHour},
                 kSkip},
        RuleCase{"AlwaysCopies", OverwriteRule::Always, kFineFine, {1, kT}, {1, kT}, kCopy},
        RuleCase{"IllegalRule",
                 static_cast<OverwriteRule>(4),
                 kFineFine,
                 {1, kT},
                 {1, kT},
                 CompareResult::kIllegalRule},
        // Wrapping sums would move these bounds to the other end of the range.
        RuleCase{
            "SaturatesAtTheTop", kSize, {100, true, true, 0}, {10, kMax - 10}, {10, kMax}, kSkip},
        RuleCase{
            "SaturatesAtTheBottom", kNewer, {100, true, true, 0}, {10, kMin + 10}, {10, 0}, kSkip},
        RuleCase{"DaylightSumSaturates",
                 kSize,
                 {100, false, false, 2},
                 {10, kMax - kSec},
                 {10, kMin + (kHour - kSec - 1)},
                 kCopy}),
    test::CaseName());

// Clamping applies only when the exact sum leaves the range. kMax + kMin is exactly -1, so
// mixed-sign sums must come back unchanged.
TEST(CompareRulesTest, SaturatingAddClampsBothEnds) {
  EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -1), kMin);
  EXPECT_EQ(SaturatingAdd(kMax, kMin), -1);
  EXPECT_EQ(SaturatingAdd(5, -7), -2);
}

}  // namespace
}  // namespace trx
