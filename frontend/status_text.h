// The summary texts of a run built from a statistics snapshot: the summary
// block, the "Finished." result lines and the error counts.
#pragma once

#include <string>

#include "engine/engine.h"
#include "foundation/str_util.h"

namespace trx {

struct StatusTextInfo {
  CopyMode mode = CopyMode::Copy;
  uint64_t flags = 0;        // the run request's CF_* bits
  uint32_t verifyFlags = 0;  // the run request's VF_* bits
  bool listing = false;
  bool binaryUnits = false;  // the setting "notate2": MiB/s instead of MB/s
};

// The rates of the summary as numbers: files per second and bytes per second in the unit the
// summary shows (MB/s, or MiB/s with binaryUnits), over ms (0 taken as 1).
double FilesPerSecondOf(int64_t count, uint32_t ms);
double TransferRateOf(int64_t bytes, uint32_t ms, bool binaryUnits);

// The summary block ("TotalRead  = ..." and so on) for a snapshot.
std::string BuildStatusText(const RunStats& stats, const StatusTextInfo& info);
// "Finished." or "Finished. (ErrorFiles : n  ErrorDirs : n)" and the end time line.
std::string BuildResultText(const RunStats& stats, bool listing, const LocalTime& endTime);
// "(ErrFiles : n / ErrDirs : n)".
std::string BuildErrorCountText(const RunStats& stats);

}  // namespace trx
