/*
 * Builds the report text for a file that failed verification and applies the chosen action to it:
 * keep, stamp or delete. A rename to the error suffix follows whenever the stamp or the delete
 * fails, or when no action flag is set. Every path returns the lines for the caller to report,
 * each carrying the system error of the step it describes.
 */
#include "engine/verify_error_action.h"

#include "engine/digest.h"
#include "engine/engine.h"
#include "engine/force_ops.h"
#include "foundation/file_time.h"

namespace trx {
namespace {

// 1980-01-01 00:00:00 UTC: a time no real copy has, so a later run copies the file again.
constexpr int64_t kStamp1980 = 315532800LL * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;

}  // namespace

std::string VerifyErrorBaseText(const VerifyFailure& failure) {
  // Only the two unreadable bits count; with neither set, the digests differ and both are printed
  // as hex of the algorithm's digest size.
  uint32_t unreadable = failure.unreadable & (kVerifySrcUnreadable | kVerifyDstUnreadable);
  if (unreadable == (kVerifySrcUnreadable | kVerifyDstUnreadable)) {
    return "Verify src/dst read error ";
  }
  if (unreadable == kVerifySrcUnreadable) return "Verify src read error ";
  if (unreadable == kVerifyDstUnreadable) return "Verify dst read error ";
  size_t size = DigestSize(failure.algorithm);
  return "Verify Error src:" + DigestHex(failure.expected, size) +
         " dst:" + DigestHex(failure.actual, size) + " ";
}

std::vector<VerifyErrorLine> VerifyErrorAction(FileSys* fs, const DirHandle& dir,
                                               std::string_view name, uint32_t verifyFlags,
                                               uint32_t aclReset, const VerifyFailure& failure) {
  std::vector<VerifyErrorLine> lines;
  std::string text = VerifyErrorBaseText(failure);
  // KEEP is checked first, so it wins over any other action flag set with it.
  if ((verifyFlags & VF_ERR_KEEP) != 0) {
    lines.push_back({text, SysErr()});
    return lines;
  }
  if ((verifyFlags & VF_ERR_STAMP) != 0) {
    FileTimes times;
    times.accessTime = kStamp1980;
    times.writeTime = kStamp1980;
    SysErr err;
    if (fs->SetTimesAt(dir, name, times, &err)) {
      lines.push_back({text + "and the timestamp was changed to 1980-01-01", SysErr()});
      return lines;
    }
    text += "and it was tried to change the timstamp, but it was failed.\r\n So try to rename...";
    lines.push_back({text, err});
  } else if ((verifyFlags & VF_ERR_DELETE) != 0) {
    SysErr err;
    if (ForceDeleteFile(fs, dir, name, aclReset | kForceClearAttrs, &err)) {
      lines.push_back({text + "and it was deleted", SysErr()});
      return lines;
    }
    text += "and it was tried to delete, but it was failed.\r\n So try to rename...";
    lines.push_back({text, err});
  }
  // Reached when neither stamp nor delete is set, or after one of them failed; in that case text
  // still carries the failure message, so the rename's line repeats it.
  std::string errName = std::string(name) + kVerifyErrSuffix;
  SysErr err;
  if (fs->RenameEntry(dir, name, dir, errName, true, &err)) {
    lines.push_back({text + "in and it was renamed (.tx_verify_err)", SysErr()});
  } else {
    lines.push_back({text + "and it was tried to rename, but it was failed", err});
  }
  return lines;
}

}  // namespace trx
