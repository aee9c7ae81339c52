/*
 * Decides whether a file that already exists at the destination is copied again, under each
 * overwrite rule. CompareByRule picks the rule. BySizeDate and ByNewer each get a grace for the
 * pair from EffectiveGrace, then test the destination time against the source time. When
 * DaylightAllowance permits, they also test it against the source time moved one hour either way.
 * Every bound passes through SaturatingAdd, so extreme times clamp instead of wrapping.
 */
#include "engine/compare_rules.h"

#include <limits>

namespace trx {
namespace {

// True when t lies in [center - grace, center + grace], every bound saturated.
bool Within(int64_t t, int64_t center, int64_t grace) {
  return t >= SaturatingAdd(center, -grace) && t <= SaturatingAdd(center, grace);
}

}  // namespace

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Only a positive b can overflow upward, so b's sign picks the clamp: a = max, b = 1 gives
    // max.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

int64_t EffectiveGrace(const CompareVolumes& vols, int64_t srcTime, int64_t dstTime) {
  int64_t grace = vols.runGrace < 0 ? 0 : vols.runGrace;
  if (vols.bothFineLocal) return grace;
  // A run grace above two seconds already covers the coarse step, so it is kept as given.
  if (grace > kCoarseTimeGrace) return grace;
  // Times that both carry fractions of a second came from clocks finer than the 2 s step.
  bool bothFractional = srcTime % kFileTimeSecond != 0 && dstTime % kFileTimeSecond != 0;
  // With src 15000000 and dst 25000000, both have sub-second parts, so the run's grace stays; if
  // either is a whole second, the grace becomes two seconds.
  return bothFractional ? grace : kCoarseTimeGrace;
}

bool DaylightAllowance(const CompareVolumes& vols) {
  // Mode 2 always forgives the hour; mode 1 does so only when at least one volume is coarse.
  return vols.dstTimeMode == 2 || (vols.dstTimeMode == 1 && !vols.bothFine);
}

bool TimesAgree(const CompareSide& src, const CompareSide& dst, const CompareVolumes& vols) {
  int64_t grace = EffectiveGrace(vols, src.time, dst.time);
  if (Within(dst.time, src.time, grace)) return true;
  if (!DaylightAllowance(vols)) return false;
  return Within(dst.time, SaturatingAdd(src.time, kDaylightShift), grace) ||
         Within(dst.time, SaturatingAdd(src.time, -kDaylightShift), grace);
}

CompareResult CompareByRule(OverwriteRule rule, const CompareSide& src, const CompareSide& dst,
                            const CompareVolumes& vols) {
  switch (rule) {
    case OverwriteRule::NoOverwrite: return CompareResult::kSkip;
    case OverwriteRule::Always: return CompareResult::kCopy;
    case OverwriteRule::BySizeDate:
      if (src.size != dst.size) return CompareResult::kCopy;
      return TimesAgree(src, dst, vols) ? CompareResult::kSkip : CompareResult::kCopy;
    case OverwriteRule::ByNewer: {
      int64_t grace = EffectiveGrace(vols, src.time, dst.time);
      // With grace 20000000, src 1000000000 and dst 985000000, the bound is 980000000, so dst is
      // not older by more than the grace and is kept.
      if (dst.time >= SaturatingAdd(src.time, -grace)) return CompareResult::kSkip;
      if (DaylightAllowance(vols) &&
          dst.time >= SaturatingAdd(SaturatingAdd(src.time, -kDaylightShift), -grace)) {
        return CompareResult::kSkip;
      }
      return CompareResult::kCopy;
    }
    // kNone and any value that is not a handled rule stop the run.
    default: return CompareResult::kIllegalRule;
  }
}

}  // namespace trx
