// Name conversion, descriptor access and statx translation shared by the POSIX layer files.
#include <sys/sysmacros.h>

#include <climits>
#include <cstring>

#include "engine/file_sys_posix_detail.h"
#include "foundation/file_time.h"

namespace trx::posix_detail {

// Rejects an embedded NUL, which would cut the name short once it is passed on as a C string, and
// lengths of PATH_MAX or more, which leave no room for the terminator. On failure, text is left
// unchanged.
bool CName::Set(std::string_view name, SysErr* err) {
  if (name.find('\0') != std::string_view::npos) {
    SetSysErr(err, EINVAL);
    return false;
  }
  if (name.size() >= PATH_MAX) {
    SetSysErr(err, ENAMETOOLONG);
    return false;
  }
  text.assign(name.data(), name.size());
  return true;
}

int DirFd(const DirHandle& dir, SysErr* err) {
  if (!dir.IsOpen()) {
    SetSysErr(err, EBADF);
    return -1;
  }
  return static_cast<int>(dir.Native());
}

// Unlike AnyFd, this also rejects a handle that reports open but holds a negative native value.
int HandleFd(const SysHandle& h, SysErr* err) {
  if (!h.IsOpen() || h.Native() < 0) {
    SetSysErr(err, EBADF);
    return -1;
  }
  return static_cast<int>(h.Native());
}

int AnyFd(const SysHandle& h, SysErr* err) {
  if (!h.IsOpen()) {
    SetSysErr(err, EBADF);
    return -1;
  }
  return static_cast<int>(h.Native());
}

int64_t FileTimeOfStatx(const struct statx_timestamp& ts) {
  // Seconds beyond +-9.2e11 would overflow the 100 ns count; no file system stores such times,
  // but a corrupt inode must not become undefined behaviour.
  constexpr int64_t kLimit = INT64_MAX / kFileTimeTicksPerSecond - 1;
  int64_t sec = ts.tv_sec;
  // The upper bound subtracts the epoch offset in seconds, so adding kFileTimeUnixEpoch below
  // cannot overflow either.
  if (sec > kLimit - kFileTimeUnixEpoch / kFileTimeTicksPerSecond) return INT64_MAX;
  if (sec < -kLimit) return INT64_MIN;
  // Nanoseconds are truncated to 100 ns ticks: tv_sec 1 with tv_nsec 250 gives the epoch plus
  // 10,000,002. FillEntry keeps the dropped 50 ns separately.
  return kFileTimeUnixEpoch + sec * kFileTimeTicksPerSecond + ts.tv_nsec / 100;
}

struct timespec TimespecOfFileTime(int64_t fileTime) {
  // Floor division, so times before 1970 keep a non-negative nanosecond part; 128-bit so the
  // difference cannot overflow at the ends of the range.
  __int128 ticks = static_cast<__int128>(fileTime) - kFileTimeUnixEpoch;
  __int128 sec = ticks / kFileTimeTicksPerSecond;
  __int128 rem = ticks % kFileTimeTicksPerSecond;
  // Example: ticks = -3 gives sec 0 and rem -3, corrected to sec -1 and rem 9,999,997, so tv_nsec
  // is 999,999,700.
  if (rem < 0) {
    rem += kFileTimeTicksPerSecond;
    sec -= 1;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

// Packs the split major and minor numbers into one dev_t value, used both for FileId and for the
// mount-root device comparison.
uint64_t DevOfStatx(const struct statx& sx) {
  return static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
}

namespace {

EntryKind KindOfMode(uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return EntryKind::kFile;
    case S_IFDIR: return EntryKind::kDir;
    case S_IFLNK: return EntryKind::kSymlink;
    case S_IFIFO: return EntryKind::kFifo;
    case S_IFSOCK: return EntryKind::kSocket;
    case S_IFCHR: return EntryKind::kCharDev;
    case S_IFBLK: return EntryKind::kBlockDev;
    default: return EntryKind::kUnknown;
  }
}

bool IsMountRoot(const struct statx& sx, const struct statx* parent) {
  // When the kernel reports that it supports the attribute, its answer is final and the parent is
  // ignored.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Older kernels: a mount id or a device other than the parent's.
  if (parent == nullptr) return false;
  // Mount ids are compared only when both entries report one; otherwise this falls back to
  // comparing devices.
  if ((sx.stx_mask & STATX_MNT_ID) != 0 && (parent->stx_mask & STATX_MNT_ID) != 0) {
    return sx.stx_mnt_id != parent->stx_mnt_id;
  }
  return DevOfStatx(sx) != DevOfStatx(*parent);
}

}  // namespace

// Overwrites every field of out. parent may be null, in which case only the kernel's mount-root
// attribute can mark a mount point.
void FillEntry(const struct statx& sx, const struct statx* parent, std::string_view name,
               EntryInfo* out) {
  out->name.assign(name.data(), name.size());
  out->mode = sx.stx_mode;
  out->kind = KindOfMode(sx.stx_mode);
  // Directories, links and special files carry no data of their own.
  out->size = out->kind == EntryKind::kFile ? static_cast<int64_t>(sx.stx_size) : 0;
  // statx counts stx_blocks in 512-byte units whatever the file system's block size is.
  out->allocated = static_cast<int64_t>(sx.stx_blocks) * 512;
  out->accessTime = FileTimeOfStatx(sx.stx_atime);
  out->writeTime = FileTimeOfStatx(sx.stx_mtime);
  // Keeps the sub-100 ns remainder that FileTimeOfStatx drops, e.g. 50 for tv_nsec 250.
  out->accessTimeNs = static_cast<uint8_t>(sx.stx_atime.tv_nsec % 100);
  out->writeTimeNs = static_cast<uint8_t>(sx.stx_mtime.tv_nsec % 100);
  out->changeTime = FileTimeOfStatx(sx.stx_ctime);
  // A zero createTime or mountId means the kernel did not return that field.
  out->createTime = (sx.stx_mask & STATX_BTIME) != 0 ? FileTimeOfStatx(sx.stx_btime) : 0;
  out->uid = sx.stx_uid;
  out->gid = sx.stx_gid;
  out->linkCount = sx.stx_nlink;
  out->rdev = (out->kind == EntryKind::kCharDev || out->kind == EntryKind::kBlockDev)
                  ? static_cast<uint64_t>(makedev(sx.stx_rdev_major, sx.stx_rdev_minor))
                  : 0;
  out->mountId = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  out->id = FileId{DevOfStatx(sx), sx.stx_ino};
  out->isMountPoint = out->kind == EntryKind::kDir && IsMountRoot(sx, parent);

  uint32_t attr = 0;
  out->reparseTag = 0;
  if (out->kind == EntryKind::kDir) attr |= kAttrDirectory;
  // The else-if never drops a mount-point tag, because isMountPoint requires a directory and so
  // can never hold for a symlink.
  if (out->kind == EntryKind::kSymlink) {
    attr |= kAttrReparse;
    out->reparseTag = kReparseTagSymlink;
  } else if (out->isMountPoint) {
    attr |= kAttrReparse;
    out->reparseTag = kReparseTagMountPoint;
  }
  // A symlink's own permission bits mean nothing; it is never read-only.
  if (out->kind != EntryKind::kSymlink && (sx.stx_mode & kModeWriteBits) == 0) {
    attr |= kAttrReadOnly;
  }
  // Any dot-prefixed name, including "." and "..", is marked hidden.
  if (!name.empty() && name[0] == '.') attr |= kAttrHidden;
  // kAttrNormal appears only when no other attribute bit was set.
  out->attr = attr != 0 ? attr : kAttrNormal;
}

// Retries only on EINTR. It returns the errno value itself rather than -1, and out is not
// meaningful on failure.
int StatxRetry(int dirFd, const char* name, int flags, unsigned mask, struct statx* out) {
  for (;;) {
    if (statx(dirFd, name, flags, mask, out) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::string EntryPath(int dirFd, const char* name) {
  // A name that is absolute, or relative to the current directory, is already a usable path. Any
  // other name is reached through the descriptor's /proc/self/fd link.
  if (dirFd == AT_FDCWD || name[0] == '/') return name;
  std::string path = "/proc/self/fd/" + std::to_string(dirFd);
  path += '/';
  path += name;
  return path;
}

}  // namespace trx::posix_detail
