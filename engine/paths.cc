// Path and volume setup: the destination, each source and each deletion root turned into
// absolute paths with their walk bases, the include-self decision, the identity checks that
// keep a run from copying into itself, the volumes and the same-disk decision.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/path_identity.h"
#include "engine/tarvonix.h"
#include "foundation/path_util.h"
#include "foundation/trace.h"

namespace trx {
namespace {

constexpr int64_t kIoStep = 256 * 1024;
// The tolerance every pair of volumes gets unless both keep fine local timestamps.
constexpr int64_t kMinCoarseGrace = 10000;

constexpr char kRootRefusedText[] = "Root directory can not be deleted or synchronized.";
constexpr char kIdenticalText[] = "Source and DestDir are identical.";
constexpr char kMoveIntoChildText[] = "Can not move parent directory to child directory";

// path without its trailing "/" (the root stays "/").
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The directory part of an absolute path without a trailing "/": "/a/b" -> "/a", "/a" -> "/".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsFineLocal(uint32_t flags) {
  return (flags & (VOL_NTFS | VOL_REFS)) != 0 && (flags & VOL_NETWORK) == 0;
}

}  // namespace

bool Tarvonix::ReadDestVolume(const std::string& path) {
  DestRecord& dst = plan.dst;
  SysErr volErr;
  if (!QueryVolumeParams(fileSys, driveTable, path, plan.minCluster, plan.maxCluster, &dst.vol,
                         &volErr) &&
      (dst.vol.flags & VOL_NETWORK) == 0) {
    if (ReportError("GetVolumeInformation", path, 0, volErr) == ErrorOutcome::kStop) return false;
  }
  // Network volumes are always written through the cache; local ones above a size.
  if ((dst.vol.flags & VOL_NETWORK) != 0) {
    dst.minSize = std::numeric_limits<int64_t>::max();
  } else if ((dst.vol.flags & (VOL_NTFS | VOL_REFS)) != 0) {
    dst.minSize = plan.req.nonbufMinSizeNtfs;
  } else {
    dst.minSize = plan.req.nonbufMinSizeFat;
  }
  return true;
}

bool Tarvonix::PrepareDest(const std::string& dstText, size_t srcCount) {
  DestRecord& dst = plan.dst;
  dst = DestRecord();
  std::string full;
  if (!FullPath(dstText, &full)) {
    Fatal("GetFullPathName", dstText);
    return false;
  }
  bool endsWithSlash = full.back() == '/';
  std::string path = WithoutTrailingSlash(full);

  // The destination as the user named it: a symlink to a directory is that directory.
  EntryInfo info;
  SysErr err;
  if (StatPath(fileSys, path, true, &info, &err)) {
    if (info.kind != EntryKind::kDir) {
      Fatal("Not a directory", path);
      return false;
    }
    dst.exists = true;
    dst.id = info.id;
  } else if (err.cls == ErrClass::kNotFound) {
    // A dangling symlink is no place to make a directory: the writer would never enter it.
    EntryInfo link;
    if (StatPath(fileSys, path, false, &link, nullptr)) {
      Fatal("Not a directory", path);
      return false;
    }
    // Nothing to compare with: every source file is copied.
    plan.req.overwrite = OverwriteRule::Always;
  } else {
    Fatal("GetFileAttributes", path, err);
    return false;
  }

  if (plan.req.mode == CopyMode::Sync && dst.exists) {
    FileId rootId;
    if (path == "/" || (RootDirId(fileSys, &rootId, nullptr) && rootId == dst.id)) {
      Fatal(kRootRefusedText, path);
      return false;
    }
  }

  dst.path = path == "/" ? path : path + "/";
  dst.into = endsWithSlash || srcCount > 1;
  dst.baseLen = dst.path.size();

  if (!ReadDestVolume(dst.path)) return false;
  Trace("minSize = %lld (ntfs=%lld fat=%lld)\n", static_cast<long long>(dst.minSize),
        static_cast<long long>(plan.req.nonbufMinSizeNtfs),
        static_cast<long long>(plan.req.nonbufMinSizeFat));
  plan.bigCluster = dst.vol.clusterSize;
  plan.memAlign = std::max<uint32_t>(dst.vol.sectorSize, 4096);
  return true;
}

bool Tarvonix::PrepareSource(int index, bool composeDest) {
  SourceRecord& src = plan.sources[index];
  const std::string& given = plan.srcList[index];
  uint64_t previousMount = src.rootMountId;
  src = SourceRecord();
  src.rootMountId = previousMount;
  std::string full;
  if (!FullPath(given, &full)) {
    Fatal("GetFullPathName", given);
    return false;
  }
  src.path = WithoutTrailingSlash(full);
  bool follow = (plan.req.flags & CF_FOLLOW_REPARSE) != 0;

  // A missing or unreadable source is not an error here: the reader reports it when it gets
  // there, and the other sources are still copied.
  EntryInfo info;
  if (StatPath(fileSys, src.path, false, &info, nullptr)) {
    src.exists = true;
    src.isSymlink = info.kind == EntryKind::kSymlink;
    src.isDir = info.kind == EntryKind::kDir;
    if (src.isSymlink) {
      EntryInfo target;
      if (StatPath(fileSys, src.path, true, &target, nullptr)) {
        src.isDir = target.kind == EntryKind::kDir;
        if (follow) info = target;
      }
    }
    src.haveId = !src.isSymlink || follow;
    src.id = info.id;
  }

  // "/" is the one volume root whose contents are copied without the directory itself; any
  // other directory is copied itself into a destination given with "/" (or with several
  // sources), and a symlink that is not followed is always copied as the link.
  bool volumeRoot = src.path == "/";
  if (src.isDir) {
    src.includeSelf = !volumeRoot && (plan.dst.into || (src.isSymlink && !follow));
  }
  bool contents = src.isDir && !src.includeSelf;
  if (contents) {
    src.baseLen = volumeRoot ? 1 : src.path.size() + 1;
  } else {
    size_t slash = src.path.rfind('/');
    src.lastComponent = src.path.substr(slash + 1);
    if (src.lastComponent.empty()) {
      Fatal("GetFullPathName2", src.path);
      return false;
    }
    src.baseLen = slash + 1;
  }

  if (composeDest) {
    std::string composed = plan.dst.path + (contents ? std::string("*") : src.lastComponent);
    if (!CheckSourceAgainstDest(&src, composed)) return false;
  }
  if (!RegisterSourceFilter(index, src)) return false;
  UpdateSourceVolume(&src);
  if (IsAborted()) return false;
  DecideDiskSharing(&src);

  const VolumeParams& dv = plan.dst.vol;
  const VolumeParams& sv = plan.srcVol;
  plan.aclCopy =
      (plan.req.flags & CF_ACL) != 0 && (sv.flags & VOL_ACLS) != 0 && (dv.flags & VOL_ACLS) != 0;
  plan.streamCopy = (plan.req.flags & CF_STREAM) != 0 && (sv.flags & VOL_STREAMS) != 0 &&
                    (dv.flags & VOL_STREAMS) != 0;
  SetIoSizes(src.alternate);
  SetTimeGrace();
  Trace("srcSector=%u/%u, dstSector=%u/%u memAlign=%u, wtrunc=%d\n", sv.clusterSize, sv.sectorSize,
        dv.clusterSize, dv.sectorSize, plan.memAlign,
        (plan.req.flags & CF_WRITE_TRUNCATE) != 0 ? 1 : 0);
  return true;
}

bool Tarvonix::CheckSourceAgainstDest(SourceRecord* src, const std::string& composed) {
  if (!src->exists) return true;
  const DestRecord& dst = plan.dst;
  RunRequest& r = plan.req;

  // Identical: what is copied would land where it already is. Decided by the identity of
  // the directory it lands in, so a symlink or a bind mount cannot disguise it.
  if (dst.exists) {
    FileId landing;
    bool haveLanding = false;
    if (src->lastComponent.empty()) {
      landing = src->id;
      haveLanding = src->haveId;
    } else {
      EntryInfo parent;
      if (StatPath(fileSys, ParentOf(src->path), true, &parent, nullptr)) {
        landing = parent.id;
        haveLanding = true;
      }
    }
    if (haveLanding && landing == dst.id) {
      if (r.mode == CopyMode::Copy && (r.flags & CF_SAMEDIR_RENAME) != 0) {
        r.dupMode = 1;
        return true;
      }
      Fatal(kIdenticalText, composed);
      return false;
    }
  }
  r.dupMode = 0;

  // The source inside the destination: Sync must then never delete it (or what holds it) as
  // an extra destination entry.
  if (dst.exists) {
    DirHandle srcDir;
    size_t srcOpened = 0;
    std::vector<FileId> srcAncestors;
    if (OpenNearestDir(fileSys, src->isDir && src->haveId ? src->path : ParentOf(src->path),
                       &srcDir, &srcOpened, nullptr) &&
        AncestorIds(fileSys, srcDir, &srcAncestors, nullptr)) {
      src->srcInsideDst =
          std::find(srcAncestors.begin(), srcAncestors.end(), dst.id) != srcAncestors.end();
    } else {
      // Unknown counts as inside: the safe answer for a deletion decision.
      src->srcInsideDst = true;
    }
  }

  // Inside: the walked source directory is the destination or one of its ancestors. The
  // destination's existing part is walked upwards by identity.
  bool walked = src->isDir && src->haveId;
  if (!walked) return true;
  DirHandle nearest;
  size_t openedLen = 0;
  SysErr err;
  std::vector<FileId> ancestors;
  if (!OpenNearestDir(fileSys, dst.path, &nearest, &openedLen, &err) ||
      !AncestorIds(fileSys, nearest, &ancestors, &err)) {
    // Without the answer a copy could end up walking its own output.
    Fatal("GetFileAttributes", dst.path, err);
    return false;
  }
  if (std::find(ancestors.begin(), ancestors.end(), src->id) == ancestors.end()) return true;
  if (r.mode == CopyMode::Move) {
    Fatal(kMoveIntoChildText, src->path);
    return false;
  }
  src->dstInside = true;
  return true;
}

bool Tarvonix::PrepareDeleteRoot(int index) {
  SourceRecord& src = plan.sources[index];
  src = SourceRecord();
  const std::string& given = plan.srcList[index];
  std::string full;
  if (!FullPath(given, &full)) {
    Fatal("GetFullPathName", given);
    return false;
  }
  src.path = WithoutTrailingSlash(full);

  // Deletion never follows a link: a symlink root is removed itself.
  EntryInfo info;
  if (StatPath(fileSys, src.path, false, &info, nullptr)) {
    src.exists = true;
    src.isSymlink = info.kind == EntryKind::kSymlink;
    src.isDir = info.kind == EntryKind::kDir;
    src.haveId = true;
    src.id = info.id;
  }
  if (src.isDir) {
    FileId rootId;
    if (src.path == "/" || (RootDirId(fileSys, &rootId, nullptr) && rootId == src.id)) {
      Fatal(kRootRefusedText, src.path);
      return false;
    }
    // A mount root has its contents deleted; the mount point itself stays.
    src.includeSelf = !info.isMountPoint;
  } else {
    src.includeSelf = true;
  }
  if (src.includeSelf) {
    size_t slash = src.path.rfind('/');
    src.lastComponent = src.path.substr(slash + 1);
    if (src.lastComponent.empty()) {
      Fatal("GetFullPathName3", src.path);
      return false;
    }
    src.baseLen = slash + 1;
  } else {
    src.baseLen = src.path.size() + 1;
  }

  bool wipe = (plan.req.flags & (CF_WIPE_DEL | CF_WIPE_NSA)) != 0;
  if (wipe) {
    // The wipe writes over the files: it needs the volume's sizes as a destination would.
    DestRecord& dst = plan.dst;
    if (!ReadDestVolume(src.path)) return false;
    plan.bigCluster = dst.vol.clusterSize;
    plan.memAlign = std::max<uint32_t>(dst.vol.sectorSize, 4096);
    plan.writeSize = std::max(kIoStep, std::min(plan.req.bufSize, plan.writeSize));
  }
  return RegisterSourceFilter(index, src);
}

bool Tarvonix::RegisterSourceFilter(int index, const SourceRecord& src) {
  // The patterns see paths relative to the walked directory: the directory itself when its
  // contents or the directory itself are walked, the parent for a single file or link.
  bool walkedDir = src.isDir && src.haveId;
  std::string dir = walkedDir ? src.path : ParentOf(src.path);
  bool includeSelf = walkedDir && src.includeSelf;
  std::string badPattern;
  if (!filters.RegisterSource(index, dir, includeSelf, &badPattern)) {
    Fatal(kBadPatternText, badPattern);
    return false;
  }
  return true;
}

void Tarvonix::UpdateSourceVolume(SourceRecord* src) {
  VolumeParams vol;
  SysErr err;
  bool ok = QueryVolumeParams(fileSys, driveTable, src->path, plan.minCluster, plan.maxCluster,
                              &vol, &err);
  if (ok && vol.mountId != 0 && vol.mountId == src->rootMountId && plan.srcMountId == vol.mountId) {
    return;
  }
  if (!ok && (vol.flags & VOL_NETWORK) == 0) {
    ReportError("GetVolumeInformation", src->path, 0, err);
  }
  src->rootMountId = vol.mountId;
  plan.srcMountId = vol.mountId;
  plan.srcVol = vol;
  plan.bigCluster = std::max(vol.clusterSize, plan.dst.vol.clusterSize);
  plan.memAlign = std::max({plan.dst.vol.sectorSize, vol.sectorSize, 4096u});
}

void Tarvonix::DecideDiskSharing(SourceRecord* src) {
  uint64_t flags = plan.req.flags;
  DiskMode mode = (flags & CF_DISK_SAME) != 0   ? DiskMode::kSame
                  : (flags & CF_DISK_DIFF) != 0 ? DiskMode::kDiff
                                                : DiskMode::kAuto;
  // Which disk a volume is on and whether reads and writes must take turns on it are
  // separate questions: one solid-state or virtual disk serves both at once.
  src->sameDisk = driveTable != nullptr ? driveTable->IsSameDisk(src->path, plan.dst.path, mode)
                                        : mode == DiskMode::kSame;
  src->alternate = driveTable != nullptr ? driveTable->MustAlternate(src->path, plan.dst.path, mode)
                                         : mode == DiskMode::kSame;
  plan.alternate = src->alternate;
  sameDiskShown.store(src->alternate, std::memory_order_relaxed);
  Trace("sameDisk=%d alternate=%d\n", src->sameDisk ? 1 : 0, src->alternate ? 1 : 0);
}

void Tarvonix::SetIoSizes(bool alternate) {
  int64_t limit = alternate ? plan.req.bufSize : plan.req.bufSize / 4;
  int64_t read = std::max(kIoStep, std::min(limit, plan.readSize));
  plan.readSize = read / kIoStep * kIoStep;
  plan.writeSize = std::min(plan.writeSize, plan.readSize);
  plan.digestSize = std::min(plan.digestSize, plan.readSize);
}

void Tarvonix::SetTimeGrace() {
  int64_t grace = plan.req.timeDiffGrace;
  uint32_t srcFlags = plan.srcVol.flags;
  uint32_t dstFlags = plan.dst.vol.flags;
  if (!IsFineLocal(srcFlags) || !IsFineLocal(dstFlags)) grace = std::max(grace, kMinCoarseGrace);
  // A copy can never be more exact than the coarser of the two clocks.
  grace = std::max({grace, plan.srcVol.timeGranularity, plan.dst.vol.timeGranularity});
  plan.timeGrace = grace;
}

}  // namespace trx
