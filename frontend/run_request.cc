/*
 * Translates a RunForm, the settings and the chosen command row into the engine's RunRequest: copy
 * flags, verify flags, buffer and size limits, and filter bounds. BuildRunRequest leaves the
 * filters alone; BuildFilters fills them separately and can fail on bad date or size text. Sizes
 * kept in MiB or KiB in the settings are scaled to bytes here. User-given values go through
 * SaturatingMul, so an oversize value pins at the int64 limit instead of wrapping.
 */
#include "frontend/run_request.h"

#include <limits>

#include "foundation/str_util.h"
#include "frontend/filter_values.h"
#include "frontend/option_value.h"
#include "settings/settings.h"

namespace trx {
namespace {

constexpr int64_t kMiB = 1048576;

uint32_t DigestBit(int hashMode) {
  switch (hashMode) {
    case 0: return VF_MD5;
    case 1: return VF_SHA1;
    case 2: return VF_SHA256;
    case 3: return VF_SHA512;
    case 5: return VF_XXH64;
    case 7: return VF_SHA3_256;
    case 8: return VF_SHA3_512;
    default: return VF_XXH3;  // 6, and 4 or out-of-range values
  }
}

int64_t SaturatingMul(int64_t value, int64_t factor) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // This assumes a positive factor, which every call here passes; with factor 10000, any value
  // above INT64_MAX / 10000 returns INT64_MAX.
  if (value > 0 && value > kMax / factor) return kMax;
  if (value < 0 && value < kMin / factor) return kMin;
  return value * factor;
}

uint64_t BuildFlags(const RunForm& form, const Settings& s, CopyMode mode, bool listing) {
  uint64_t flags = CF_CASE_SENSE;  // Linux names are case-sensitive
  if (s.is_readosbuf) flags |= CF_READ_OSBUF;
  // Deletes, write tests and listings never get an estimate pass.
  if (form.estimate && mode != CopyMode::Delete && mode != CopyMode::TestWrite && !listing) {
    flags |= CF_ESTIMATE;
  }
  if (s.is_samedir_rename) flags |= CF_SAMEDIR_RENAME;
  if (form.skipEmptyDir && form.filter) flags |= CF_SKIP_EMPTY_DIR;
  // A write test is always treated as using different disks, whatever the disk mode says.
  if (mode == CopyMode::TestWrite || form.diskMode == DiskMode::kDiff) {
    flags |= CF_DISK_DIFF;
  } else if (form.diskMode == DiskMode::kSame) {
    flags |= CF_DISK_SAME;
  }
  if (s.is_autoslow_io2) flags |= CF_AUTOSLOW_IO;
  if (form.acl) flags |= CF_ACL;
  if (form.altStream) flags |= CF_STREAM;
  if (mode == CopyMode::Delete && form.wipeDelete) flags |= s.nsa_del ? CF_WIPE_NSA : CF_WIPE_DEL;
  if (!form.reparse && mode != CopyMode::Move && mode != CopyMode::Delete) {
    flags |= CF_FOLLOW_REPARSE;
  }
  if (mode == CopyMode::Move) {
    if (s.serial_move) flags |= CF_SERIAL_MOVE;
    if (s.serial_verify_move) flags |= CF_SERIAL_VERIFY_MOVE;
  }
  if (form.linkDest) flags |= CF_LINKDEST;
  if (form.recreate) flags |= CF_RECREATE;
  if (mode == CopyMode::Delete && s.deldir_with_filter) flags |= CF_DELDIR_WITH_FILTER;
  if (s.large_fetch == 0) flags |= CF_NO_LARGE_FETCH;
  if (s.writeshare_open) flags |= CF_WRITESHARE_OPEN;
  if (form.fileLogMode != FileLogMode::kOff && !listing) flags |= CF_FILELOG;
  if (listing) flags |= CF_LISTING;
  if (s.aclerr_log) flags |= CF_ACLERR_LOG;
  if (s.streamerr_log) flags |= CF_STREAMERR_LOG;
  if (s.no_sacl) flags |= CF_NO_SACL;
  if (s.write_truncate) flags |= CF_WRITE_TRUNCATE;
  if (mode == CopyMode::Sync && s.del_sync) flags |= CF_DEL_SYNC;
  // A preAlloc2 of 0 turns preallocation off for both local and remote targets, 1 only for remote,
  // and 2 only for local; other values leave both on.
  switch (s.preAlloc2) {
    case 0: flags |= CF_NO_PREALLOC_LOCAL | CF_NO_PREALLOC_REMOTE; break;
    case 1: flags |= CF_NO_PREALLOC_REMOTE; break;
    case 2: flags |= CF_NO_PREALLOC_LOCAL; break;
    default: break;
  }
  if (s.sdcard_ovl) flags |= CF_SDCARD_OVL;
  // The settings' extra flags are applied last and the unflags after them, so an unflag clears a
  // bit whatever set it, CF_CASE_SENSE included.
  flags |= static_cast<uint64_t>(s.default_copy_flags);
  flags &= ~static_cast<uint64_t>(s.default_copy_unflags);
  return flags;
}

// Cuts a pattern text at ";" with double quotes grouping; empty items vanish.
std::vector<std::string> SplitPatterns(const std::string& text) {
  std::vector<std::string> items;
  // TokQuoted works on a writable copy, so the form's text is left unchanged; "a;;b" yields {"a",
  // "b"}.
  std::string copy = text;
  char* context = nullptr;
  for (char* token = TokQuoted(copy.data(), ";", &context, true); token != nullptr;
       token = TokQuoted(nullptr, ";", &context, true)) {
    if (*token != '\0') items.emplace_back(token);
  }
  return items;
}

}  // namespace

uint32_t BuildVerifyFlags(const RunForm& form, const Settings& s, const CommandRow& row,
                          bool listing) {
  // A verify command verifies even when listing; the verify switch of a copy does so only outside
  // a listing.
  bool verifying = (form.verify && !listing) || row.mode == CopyMode::Verify;
  uint32_t flags = 0;
  if (verifying) flags |= s.verifyMode == 1 ? VF_VERIFY_BOTH : VF_VERIFY;
  // Verify information is written by the verification: without it the switch means nothing.
  if (form.verifyInfo && verifying && !listing) flags |= VF_VERIFY_INFO;
  if (row.mode == CopyMode::VerifyInfoDisp) flags |= VF_INFO_DISP;
  if (row.mode == CopyMode::VerifyInfoCheck) flags |= VF_INFO_CHECK;
  if (flags == 0 && s.hashAdd && !listing) flags |= VF_HASH_ONLY;
  // With no verify, display, check or hash-only bit there is nothing to hash, so no digest bit is
  // added and 0 is returned.
  if (flags == 0) return 0;
  flags |= DigestBit(s.hash_mode3);
  if (verifying) {
    if (s.verifyRemove == 1) flags |= VF_ERR_DELETE;
    if (s.verifyRemove == 2) flags |= VF_ERR_STAMP;
    if (s.verifyRemove == 3) flags |= VF_ERR_KEEP;
    if (s.verifyTimestamp) flags |= VF_VERIFY_STAMP;
    // Recopy skip requires both-sides verification and an overwrite rule no later than ByNewer in
    // the enum's order.
    if (s.verifyRecopySkip && (flags & VF_VERIFY_BOTH) &&
        static_cast<int>(row.overwrite) <= static_cast<int>(OverwriteRule::ByNewer)) {
      flags |= VF_RECOPY_SKIP;
    }
  }
  return flags;
}

RunRequest BuildRunRequest(const RunForm& form, const Settings& s, const CommandRow& row,
                           const RunRequestContext& context) {
  RunRequest r;
  r.errorPolicy = (form.nonstop ? IgnoreErrors : 0) | (form.noConfirmStop ? AutoStop : 0);
  r.mode = row.mode;
  r.overwrite = row.overwrite;
  r.flags = BuildFlags(form, s, row.mode, context.listing);
  r.verifyFlags = BuildVerifyFlags(form, s, row, context.listing);
  r.dstTimeMode = static_cast<int32_t>(form.dstTimeMode);
  // The grace value is the millisecond figure times 10000, saturating: 2000 gives 20,000,000.
  r.timeDiffGrace = SaturatingMul(form.timeAllowMs, 10000);
  bool verifyMode = ModeIsVerify(row.mode);
  // A listing takes no file-log flags, unless it is a verify mode run in console mode or as a
  // verify command.
  if (!context.listing || (verifyMode && (context.consoleMode || context.verifyCommand))) {
    r.fileLogFlags = s.filelog_flags;
  }
  if (row.mode == CopyMode::TestWrite) r.fileLogFlags |= 0x2;
  r.debugFlags = s.debug_flags;
  int64_t bufMiB = 0;
  // Unparsable buffer text becomes 0; "256" gives 268,435,456 bytes.
  if (!ParseSignedDecimal(form.bufferMiBText, &bufMiB)) bufMiB = 0;
  r.bufSize = SaturatingMul(bufMiB, kMiB);
  r.maxOpenFiles = s.max_openfiles;
  // Each MiB setting is widened to int64 before the multiply, so the product is computed in 64
  // bits.
  r.maxOvlSize = int64_t{s.max_ovlsize} * kMiB;
  r.maxOvlNum = s.max_ovlnum3;
  r.maxAttrSize = int64_t{s.max_attrsize2} * kMiB;
  r.maxDirSize = int64_t{s.max_dirsize2} * kMiB;
  r.maxMoveSize = int64_t{s.max_movesize} * kMiB;
  r.maxDigestSize = int64_t{s.max_digestsize} * kMiB;
  r.maxClusterSize = s.max_clustersize;
  r.minClusterSize = s.min_clustersize;
  r.nonbufMinSizeNtfs = SaturatingMul(s.nonbuf_minsize_ntfs2, 1024);
  r.nonbufMinSizeFat = SaturatingMul(s.nonbuf_minsize_fat, 1024);
  r.linkHashSize = form.linkHashSize;
  r.allowContFsize = s.allow_cont_fsize;
  r.driveMap = s.driveMap;
  r.raidMap = s.raidMap;
  r.maxRunNum = form.maxRunOverride != 0 ? form.maxRunOverride : s.max_runnum;
  r.netDrvMode = s.netdrv_mode;
  r.aclReset = s.acl_reset;
  r.cpuAffinity = s.cpuAffinity;
  r.maxDelete = form.maxDelete;
  r.maxDeletePct = form.maxDeletePct;
  r.forceSyncEmpty = form.forceSyncEmpty;
  // Affinity mode 2 is lowered to 1 for deletes and write tests.
  if (r.cpuAffinity == 2 && (row.mode == CopyMode::Delete || row.mode == CopyMode::TestWrite)) {
    r.cpuAffinity = 1;
  }
  return r;
}

bool BuildFilters(const RunForm& form, int64_t nowFileTime, RunRequest* request,
                  RunFilterLists* lists, std::string* error) {
  // The include and exclude lists are filled even when extended filtering is off, and they stay
  // filled when a later bound fails.
  lists->includeList = SplitPatterns(form.includeText);
  lists->excludeList = SplitPatterns(form.excludeText);
  if (!form.extendedFilter) return true;
  // Each bound keeps its "none" value unless its text gives one.
  int64_t from = 0, to = 0, minSize = -1, maxSize = -1;
  int64_t value = 0;
  bool given = false;
  if (!ParseFilterDate(form.fromDateText, DateBound::kFrom, nowFileTime, &value, &given)) {
    *error = kIllegalDateText;
    return false;
  }
  if (given) from = value;
  if (!ParseFilterDate(form.toDateText, DateBound::kTo, nowFileTime, &value, &given)) {
    *error = kIllegalDateText;
    return false;
  }
  if (given) to = value;
  if (!ParseFilterSize(form.minSizeText, &value, &given)) {
    *error = kIllegalSizeText;
    return false;
  }
  if (given) minSize = value;
  if (!ParseFilterSize(form.maxSizeText, &value, &given)) {
    *error = kIllegalSizeText;
    return false;
  }
  if (given) maxSize = value;
  // The request is written only after all four texts parse, so a failure leaves its filter fields
  // as they were, and error names the kind of the first bad text.
  request->fromDateFilter = from;
  request->toDateFilter = to;
  request->minSizeFilter = minSize;
  request->maxSizeFilter = maxSize;
  return true;
}

}  // namespace trx
