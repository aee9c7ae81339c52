// PrepareRun: the checks of a run request and the setting-up of everything the run's threads
// will read, before anything on disk is touched.
#include <algorithm>
#include <cstdio>

#include "engine/byte_units.h"
#include "engine/tarvonix.h"
#include "foundation/path_array.h"
#include "foundation/path_util.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// Per in-flight request the ring needs room for its data and a header, twice: the reader
// fills one set while the writer drains the other. The settings raise "bufsize" to the
// same minimum, so a corrected setting always passes here.
constexpr int64_t kRingSetsPerRequest = 2;
constexpr int64_t kRequestOverhead = 16384;

bool IsKnownMode(CopyMode mode) {
  switch (mode) {
    case CopyMode::Copy:
    case CopyMode::Exist:
    case CopyMode::Sync:
    case CopyMode::Move:
    case CopyMode::Delete:
    case CopyMode::Verify:
    case CopyMode::VerifyInfoDisp:
    case CopyMode::VerifyInfoCheck:
    case CopyMode::TestWrite: return true;
    default: return false;
  }
}

bool IsKnownRule(OverwriteRule rule) {
  return rule == OverwriteRule::NoOverwrite || rule == OverwriteRule::BySizeDate ||
         rule == OverwriteRule::ByNewer || rule == OverwriteRule::Always;
}

// A cluster bound of the request: a value that is not a positive multiple of 512 reads as the
// default.
uint32_t ClusterBound(int32_t value, uint32_t fallback) {
  if (value <= 0 || value % 512 != 0) return fallback;
  return static_cast<uint32_t>(value);
}

}  // namespace

bool Tarvonix::PrepareRun(RunRequest* req, const std::vector<std::string>& srcList,
                          const std::vector<std::string>& dstList,
                          const std::vector<std::string>& includeList,
                          const std::vector<std::string>& excludeList) {
  // A new run: its own copy of the request, fresh counters and error text.
  plan = RunPlan();
  plan.req = *req;
  plan.srcList = srcList;
  plan.dstList = dstList;
  if (!prepared) {
    savedCaseSense = PathCaseSensitive();
    prepared = true;
  }
  SetPathCaseSensitive((req->flags & CF_CASE_SENSE) != 0);
  errorText.Clear();
  preTotal.Clear();
  total.Clear();
  curTotal = &total;
  aborted.store(0, std::memory_order_relaxed);
  errorPolicy.store(req->errorPolicy, std::memory_order_relaxed);
  estimating.store(false, std::memory_order_relaxed);
  syncDelPass.store(false, std::memory_order_relaxed);

  RunRequest& r = plan.req;
  r.dupMode = 0;
  plan.timeGrace = r.timeDiffGrace;
  plan.listing = (r.flags & CF_LISTING) != 0;
  plan.listOutput = (r.flags & (CF_FILELOG | CF_LISTING)) != 0;
  plan.estimatePending = (r.flags & CF_ESTIMATE) != 0;
  if (r.mode != CopyMode::Sync) r.flags &= ~CF_DEL_SYNC;
  plan.realPass = !plan.listing && !plan.estimatePending;
  int64_t ioSize = std::clamp<int64_t>(r.maxOvlSize, 1, kMaxIoUnit);
  plan.readSize = plan.writeSize = plan.digestSize = ioSize;
  plan.maxCluster = ClusterBound(r.maxClusterSize, 16384);
  plan.minCluster = std::min(ClusterBound(r.minClusterSize, 512), plan.maxCluster);
  plan.sources.resize(srcList.size());

  if (!CheckRequest()) return false;

  FilterOptions filterOptions;
  filterOptions.includes = includeList;
  filterOptions.excludes = excludeList;
  filterOptions.fromDate = r.fromDateFilter;
  filterOptions.toDate = r.toDateFilter;
  filterOptions.minSize = r.minSizeFilter;
  filterOptions.maxSize = r.maxSizeFilter;
  filterOptions.caseSense = (r.flags & CF_CASE_SENSE) != 0;
  std::string badPattern;
  if (!filters.Init(std::move(filterOptions), &badPattern)) {
    Fatal(kBadPatternText, badPattern);
    return false;
  }

  ApplyDriveMaps();
  CollectDiskMask();
  plan.overlapped = r.maxOvlNum >= 2;
  if (!PreparePaths() || IsAborted()) return false;
  req->dupMode = r.dupMode;
  return true;
}

bool Tarvonix::CheckRequest() {
  RunRequest& r = plan.req;
  if (!IsKnownMode(r.mode)) {
    char text[64];
    snprintf(text, sizeof text, "Illegal copy mode(%d)", static_cast<int>(r.mode));
    Fatal(text);
    return false;
  }
  if (!IsKnownRule(r.overwrite)) {
    Fatal("Illegal overwrite mode");
    return false;
  }
  if (plan.srcList.empty()) {
    Fatal("No source is given");
    return false;
  }
  if (!ModeHasNoDestination(r.mode) && plan.dstList.empty()) {
    Fatal("No destination is given");
    return false;
  }

  bool wipe = (r.flags & (CF_WIPE_DEL | CF_WIPE_NSA)) != 0;
  bool needsRing = !plan.listing && !(r.mode == CopyMode::Delete && !wipe);
  if (needsRing) {
    int64_t ovlNum = std::max<int64_t>(r.maxOvlNum, 1);
    int64_t bytes = ovlNum * (plan.readSize + kRequestOverhead) * kRingSetsPerRequest;
    int64_t needMb = (bytes + kMiB - 1) / kMiB;
    if (r.bufSize < needMb * kMiB || r.bufSize <= 0x7FFFF) {
      char text[96];
      snprintf(text, sizeof text, "Too small Main Buffer.\r\n need %lldMB or over",
               static_cast<long long>(needMb));
      Fatal(text);
      return false;
    }
  }
  if ((r.flags & CF_FOLLOW_REPARSE) != 0 &&
      (r.mode == CopyMode::Move || r.mode == CopyMode::Delete)) {
    Fatal("Illegal Flags (junction/symlink)");
    return false;
  }
  // Linux keeps no settable creation time, so a compare by it would copy everything forever.
  if ((r.flags & CF_CMP_CTIME) != 0) {
    Fatal("Illegal Flags (creation time compare is not supported on Linux)");
    return false;
  }
  return true;
}

void Tarvonix::ApplyDriveMaps() {
  if (driveTable == nullptr) return;
  driveTable->Reset(plan.req.netDrvMode);
  if (!plan.req.driveMap.empty()) driveTable->ApplyDriveMap(plan.req.driveMap);
  if (!plan.req.raidMap.empty()) driveTable->ApplyRaidMap(plan.req.raidMap);
}

void Tarvonix::CollectDiskMask() {
  plan.diskMask = 0;
  if (driveTable == nullptr) return;
  CopyMode mode = plan.req.mode;
  std::string full;
  if (mode != CopyMode::TestWrite) {
    for (const std::string& src : plan.srcList) {
      if (FullPath(src, &full)) plan.diskMask |= driveTable->DiskMaskOf(full);
    }
  }
  if (!ModeHasNoDestination(mode) && !plan.dstList.empty() && FullPath(plan.dstList[0], &full)) {
    plan.diskMask |= driveTable->DiskMaskOf(full);
  }
  plan.diskMask = driveTable->WidenMask(plan.diskMask);
}

bool Tarvonix::PreparePaths() {
  RunRequest& r = plan.req;
  int count = static_cast<int>(plan.srcList.size());
  switch (r.mode) {
    case CopyMode::Delete:
      for (int i = 0; i < count; ++i) {
        if (!PrepareDeleteRoot(i)) return false;
      }
      return true;
    case CopyMode::VerifyInfoDisp:
    case CopyMode::VerifyInfoCheck: {
      // These modes only read: the first source's volume stands in for the destination.
      r.flags = (r.flags | CF_DISK_DIFF) & ~CF_DISK_SAME;
      std::string full;
      if (!FullPath(plan.srcList[0], &full)) {
        Fatal("GetFullPathName", plan.srcList[0]);
        return false;
      }
      VolumeParams vol;
      SysErr err;
      (void)QueryVolumeParams(fileSys, driveTable, full, plan.minCluster, plan.maxCluster, &vol,
                              &err);
      if (!PrepareDest(vol.root.empty() ? std::string("/") : vol.root, 1)) return false;
      for (int i = 0; i < count; ++i) {
        if (!PrepareSource(i, false)) return false;
      }
      return true;
    }
    case CopyMode::TestWrite: {
      if (!PrepareDest(plan.dstList[0], 1)) return false;
      // The benchmark reads what it wrote: its nominal source is the tested volume itself.
      plan.srcVol = plan.dst.vol;
      // There is no source to read again: the data's digest is taken on its way to the writer.
      if ((r.verifyFlags & VF_VERIFY_BOTH) != 0) {
        r.verifyFlags = (r.verifyFlags & ~VF_VERIFY_BOTH) | VF_VERIFY;
      }
      plan.bigCluster = plan.dst.vol.clusterSize;
      plan.memAlign = std::max<uint32_t>(plan.dst.vol.sectorSize, 4096);
      plan.alternate = (r.flags & CF_DISK_SAME) != 0;
      plan.anyAlternate = plan.alternate;
      sameDiskShown.store(plan.alternate, std::memory_order_relaxed);
      SetIoSizes(plan.alternate);
      SetTimeGrace();
      return true;
    }
    default: break;
  }
  if (!PrepareDest(plan.dstList[0], plan.srcList.size())) return false;
  bool allAlternate = count > 0;
  for (int i = 0; i < count; ++i) {
    if (!PrepareSource(i, true)) return false;
    allAlternate = allAlternate && plan.sources[i].alternate;
    plan.anyAlternate = plan.anyAlternate || plan.sources[i].alternate;
  }
  if (allAlternate && r.cpuAffinity == 2) {
    r.cpuAffinity = 1;
    Trace("cpuAffinity 2 to 1\n");
  }
  return true;
}

}  // namespace trx
