// The overwrite rules: whether a source file that already exists at the destination is copied
// again, decided from the two sizes and modification times, the volumes' time grace and the
// daylight-saving allowance.
//
// Times are file times (100 ns units). Every sum and difference saturates at the ends of the
// 64-bit range instead of wrapping, so extreme timestamps never flip a decision.
//
// Thread contract: pure functions.
#pragma once

#include <cstdint>

#include "engine/copy_mode.h"

namespace trx {

// Two seconds, the step of the coarsest file systems, and one hour, the daylight-saving shift.
inline constexpr int64_t kCoarseTimeGrace = 20000000;
inline constexpr int64_t kDaylightShift = 36000000000;
inline constexpr int64_t kFileTimeSecond = 10000000;

// What the comparison knows about the two volumes.
struct CompareVolumes {
  int64_t runGrace = 0;        // the run's grace after the volume rules of source preparation
  bool bothFineLocal = false;  // both volumes keep fine local timestamps (VOL_NTFS/VOL_REFS, local)
  bool bothFine = false;       // both volumes keep fine timestamps, local or not
  int32_t dstTimeMode = 0;     // 0 no allowance, 1 when either side is coarse, 2 always
};

// One side of a comparison.
struct CompareSide {
  int64_t size = 0;
  int64_t time = 0;  // modification time
};

enum class CompareResult : uint8_t {
  kCopy,         // the source is copied over the destination
  kSkip,         // the destination is kept
  kIllegalRule,  // not an overwrite rule: the run must stop ("Illegal overwrite mode")
};

// a + b, clamped to the 64-bit range.
int64_t SaturatingAdd(int64_t a, int64_t b);

// The grace for one pair of times: the run's grace between two fine local volumes; otherwise
// at least two seconds, unless the run's grace is larger or both times carry a sub-second part
// (then the two clocks are fine enough for the run's grace).
int64_t EffectiveGrace(const CompareVolumes& vols, int64_t srcTime, int64_t dstTime);

// Whether the one-hour daylight-saving shift is forgiven.
bool DaylightAllowance(const CompareVolumes& vols);

// The rule's decision for a source over an existing destination. NoOverwrite skips, Always
// copies; BySizeDate copies when the sizes differ or the times differ by more than the grace
// (and, with the allowance, also from the time shifted by one hour either way); ByNewer copies
// only when the destination is older than the source by more than the grace (and the
// allowance).
CompareResult CompareByRule(OverwriteRule rule, const CompareSide& src, const CompareSide& dst,
                            const CompareVolumes& vols);

// True when BySizeDate would keep dst: the times agree within the grace (and the allowance).
bool TimesAgree(const CompareSide& src, const CompareSide& dst, const CompareVolumes& vols);

}  // namespace trx
