// The Linux file-system layer: opens, metadata, links, sizes, the namespace operations, volume
// queries and privileges. Listing is in dir_enum_posix.cc, the security and EA blocks in
// extra_data_posix.cc, asynchronous I/O in io_queue_posix.cc.
#include "engine/file_sys_posix.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drives/sys_files.h"
#include "engine/file_sys_posix_detail.h"
#include "foundation/sys_file.h"

namespace trx {

using posix_detail::CName;
using posix_detail::DirFd;
using posix_detail::FillEntry;
using posix_detail::HandleFd;
using posix_detail::kStatxWanted;
using posix_detail::StatxRetry;
using posix_detail::TimespecOfFileTime;

namespace {

// The kernel's default read-ahead window: a smaller file gains nothing from a sequential hint.
constexpr int64_t kReadAheadHintMin = 128 * 1024;

int OpenRetry(int dirFd, const char* name, int flags, unsigned mode) {
  for (;;) {
    int fd = openat(dirFd, name, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Runs a call that returns -1 with errno until it is not interrupted; 0 or the errno value.
template <typename Call>
int Retry(Call call) {
  for (;;) {
    if (call() >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool Done(int e, SysErr* err) {
  if (e == 0) return true;
  SetSysErr(err, e);
  return false;
}

uint32_t TypeBitsOf(EntryKind kind) {
  switch (kind) {
    case EntryKind::kFifo: return S_IFIFO;
    case EntryKind::kSocket: return S_IFSOCK;
    case EntryKind::kCharDev: return S_IFCHR;
    case EntryKind::kBlockDev: return S_IFBLK;
    default: return 0;
  }
}

void FillTimes(const FileTimes& times, struct timespec ts[2]) {
  ts[0] = TimespecOfFileTime(times.accessTime);
  ts[1] = TimespecOfFileTime(times.writeTime);
  ts[0].tv_nsec += times.accessTimeNs % 100;
  ts[1].tv_nsec += times.writeTimeNs % 100;
  if (times.accessTime == kTimeUnchanged) ts[0].tv_nsec = UTIME_OMIT;
  if (times.writeTime == kTimeUnchanged) ts[1].tv_nsec = UTIME_OMIT;
}

// Capability numbers of <linux/capability.h>.
constexpr int kCapChown = 0;
constexpr int kCapDacOverride = 1;
constexpr int kCapDacReadSearch = 2;
constexpr int kCapFowner = 3;
constexpr int kCapLinuxImmutable = 9;
constexpr int kCapSysAdmin = 21;
constexpr int kCapMknod = 27;

bool HasCap(uint64_t mask, int cap) { return (mask >> cap) & 1; }

}  // namespace

// --- construction ------------------------------------------------------------------------------

PosixFileSys::PosixFileSys(PosixFileSysOptions options) : fsOptions(options) {}

bool PosixFileSys::IoUringOffByEnvironment() {
  const char* value = getenv("TRX_NO_IO_URING");
  return value != nullptr && strcmp(value, "1") == 0;
}

FileSys* FileSys::Default() {
  // Never deleted: engine threads may still hold handles while the process exits.
  static FileSys* const instance =
      new PosixFileSys(PosixFileSysOptions{PosixFileSys::IoUringOffByEnvironment()});
  return instance;
}

DirHandle DirHandle::Cwd() { return DirHandle(nullptr, AT_FDCWD); }

void PosixFileSys::CloseNative(int64_t native) {
  // Never retried: Linux releases the descriptor even when close reports EINTR.
  if (native >= 0) close(static_cast<int>(native));
}

// --- handles -----------------------------------------------------------------------------------

bool PosixFileSys::OpenFile(const DirHandle& dir, std::string_view name, const OpenOpts& opts,
                            FileHandle* out, SysErr* err) {
  out->Reset();
  int dirFd = DirFd(dir, err);
  if (dirFd < 0 && dirFd != AT_FDCWD) return false;
  CName cname;
  if (!cname.Set(name, err)) return false;

  int flags = O_CLOEXEC;
  switch (opts.access) {
    case OpenAccess::kRead: flags |= O_RDONLY; break;
    case OpenAccess::kWrite: flags |= O_WRONLY; break;
    case OpenAccess::kReadWrite: flags |= O_RDWR; break;
  }
  switch (opts.create) {
    case OpenCreate::kOpenExisting: break;
    case OpenCreate::kCreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case OpenCreate::kCreateNew: flags |= O_CREAT | O_EXCL; break;
    case OpenCreate::kOpenAlways: flags |= O_CREAT; break;
  }
  if (!opts.followLinks) flags |= O_NOFOLLOW;
  // An exclusive create opens only the regular file it made: nothing there to look at, and no
  // fifo that could block the open. Its status is read only where the caller needs it.
  const bool created = opts.create == OpenCreate::kCreateNew;
  // O_NONBLOCK keeps a fifo that took the place of a file from blocking the open; it is
  // cleared again below, since io_uring would answer EAGAIN on a non-blocking file.
  if (!created) flags |= O_NONBLOCK;
  // Reading must not change the source's access time; only the owner may ask for that.
  bool noAtime = opts.access == OpenAccess::kRead;
  int fd = OpenRetry(dirFd, cname.c_str(), flags | (noAtime ? O_NOATIME : 0), opts.createMode);
  if (fd < 0 && noAtime && errno == EPERM) {
    noAtime = false;
    fd = OpenRetry(dirFd, cname.c_str(), flags, opts.createMode);
  }
  if (fd < 0) {
    SetSysErr(err, errno);
    return false;
  }
  FileHandle h = WrapFile(fd);
  if (created && opts.info == nullptr && !opts.direct) {
    *out = std::move(h);
    return true;
  }
  struct statx sx {};
  const unsigned mask = kStatxWanted | (opts.direct ? STATX_DIOALIGN : 0);
  if (int e = StatxRetry(fd, "", AT_EMPTY_PATH, mask, &sx); e != 0) {
    SetSysErr(err, e);
    return false;
  }
  if (!S_ISREG(sx.stx_mode)) {
    SetSysErr(err, S_ISDIR(sx.stx_mode) ? EISDIR : ENXIO);
    return false;
  }
  // Of the status flags F_SETFL sets, the open asked only for O_NOATIME and O_NONBLOCK (an
  // exclusive create for none): one F_SETFL without a F_GETFL first clears O_NONBLOCK and
  // switches unbuffered transfers on.
  const int statusFlags = noAtime ? O_NOATIME : 0;
  DirectAlign align;
  bool direct = opts.direct && DirectAlignOf(sx, &align);
  if (direct && fcntl(fd, F_SETFL, statusFlags | O_DIRECT) != 0) {
    if (errno == EINVAL) NoteDirectRefused(posix_detail::DevOfStatx(sx));
    direct = false;
  }
  if (!direct && !created && fcntl(fd, F_SETFL, statusFlags) != 0) {
    SetSysErr(err, errno);
    return false;
  }
  // The hint steers read-ahead only: a handle that cannot read has no use for it, nor has a
  // file smaller than the read-ahead window, which one read takes whole.
  if (opts.sequential && opts.access != OpenAccess::kWrite &&
      static_cast<int64_t>(sx.stx_size) > kReadAheadHintMin) {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (opts.info != nullptr) FillEntry(sx, nullptr, std::string_view(), opts.info);
  if (direct) SetDirectState(&h, true, align.mem, align.offset);
  *out = std::move(h);
  return true;
}

bool PosixFileSys::DirectAlignOf(const struct statx& sx, DirectAlign* align) {
  const uint64_t dev = posix_detail::DevOfStatx(sx);
  if (VolumeRefusesDirect(dev)) return false;
  if ((sx.stx_mask & STATX_DIOALIGN) != 0) {
    // The file system speaks for this file: 0 means no unbuffered I/O for it.
    if (sx.stx_dio_offset_align == 0) return false;
    align->mem = sx.stx_dio_mem_align;
    align->offset = sx.stx_dio_offset_align;
    return true;
  }
  // Not reported: the volume's sector size, else the page size, and try.
  const uint32_t sector = SectorSizeOfDev(dev);
  align->mem = align->offset = sector != 0 ? sector : 4096;
  return true;
}

void PosixFileSys::NoteDirectRefused(uint64_t dev) {
  // EINVAL: the file system has no unbuffered path (tmpfs on older kernels, some FUSE);
  // remembered so later files of the volume do not ask again.
  MutexLock guard(cacheLock);
  directRefusedDevs.insert(dev);
}

void PosixFileSys::EnableDirect(FileHandle* h) {
  int fd = static_cast<int>(h->Native());
  // The device comes with every statx, whatever the mask asks for.
  struct statx sx {};
  if (StatxRetry(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) != 0) return;
  DirectAlign align;
  if (!DirectAlignOf(sx, &align)) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  if (fcntl(fd, F_SETFL, flags | O_DIRECT) != 0) {
    if (errno == EINVAL) NoteDirectRefused(posix_detail::DevOfStatx(sx));
    return;
  }
  SetDirectState(h, true, align.mem, align.offset);
}

bool PosixFileSys::VolumeRefusesDirect(uint64_t dev) {
  MutexLock guard(cacheLock);
  return directRefusedDevs.count(dev) != 0;
}

bool PosixFileSys::SwitchToBuffered(FileHandle* h, SysErr* err) {
  int fd = HandleFd(*h, err);
  if (fd < 0) return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) {
    SetSysErr(err, errno);
    return false;
  }
  SetDirectState(h, false, 0, 0);
  return true;
}

bool PosixFileSys::SwitchVolumeToBuffered(FileHandle* h, SysErr* err) {
  int fd = HandleFd(*h, err);
  if (fd < 0) return false;
  struct statx sx {};
  if (int e = StatxRetry(fd, "", AT_EMPTY_PATH, 0, &sx); e != 0) {
    SetSysErr(err, e);
    return false;
  }
  {
    MutexLock guard(cacheLock);
    directRefusedDevs.insert(posix_detail::DevOfStatx(sx));
  }
  return SwitchToBuffered(h, err);
}

bool PosixFileSys::SwitchToDirect(FileHandle* h, SysErr* err) {
  if (HandleFd(*h, err) < 0) return false;
  if (!h->IsDirect()) EnableDirect(h);
  return true;
}

bool PosixFileSys::OpenDir(const DirHandle& dir, std::string_view name, bool followLinks,
                           DirHandle* out, SysErr* err) {
  out->Reset();
  int dirFd = DirFd(dir, err);
  if (dirFd < 0 && dirFd != AT_FDCWD) return false;
  CName cname;
  if (!cname.Set(name, err)) return false;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  int fd = OpenRetry(dirFd, cname.c_str(), flags, 0);
  if (fd < 0) {
    SetSysErr(err, errno);
    return false;
  }
  *out = WrapDir(fd);
  return true;
}

bool PosixFileSys::CloseHandle(SysHandle* h, SysErr* err) {
  if (!h->IsOpen()) return true;
  FileSys* owner = OwnerOf(*h);
  int64_t native = ReleaseNative(h);
  if (owner == nullptr || native < 0) return true;  // the working directory
  if (close(static_cast<int>(native)) != 0 && errno != EINTR) {
    SetSysErr(err, errno);
    return false;
  }
  return true;
}

// --- metadata ----------------------------------------------------------------------------------

bool PosixFileSys::SetTimes(const SysHandle& h, const FileTimes& times, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  struct timespec ts[2];
  FillTimes(times, ts);
  return Done(Retry([&] { return futimens(fd, ts); }), err);
}

bool PosixFileSys::SetTimesAt(const DirHandle& dir, std::string_view name, const FileTimes& times,
                              SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  struct timespec ts[2];
  FillTimes(times, ts);
  return Done(Retry([&] { return utimensat(dirFd, cname.c_str(), ts, AT_SYMLINK_NOFOLLOW); }), err);
}

bool PosixFileSys::SetMode(const SysHandle& h, uint32_t mode, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  return Done(Retry([&] { return fchmod(fd, mode & kModePermMask); }), err);
}

bool PosixFileSys::SetModeAt(const DirHandle& dir, std::string_view name, uint32_t mode,
                             SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  int e = Retry(
      [&] { return fchmodat(dirFd, cname.c_str(), mode & kModePermMask, AT_SYMLINK_NOFOLLOW); });
  if (e == EOPNOTSUPP) {
    // The C library refuses to change a symlink; links carry no mode, so that is success.
    struct stat st {};
    if (fstatat(dirFd, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return true;
    }
  }
  return Done(e, err);
}

bool PosixFileSys::SetOwner(const SysHandle& h, uint32_t uid, uint32_t gid, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  return Done(Retry([&] { return fchown(fd, uid, gid); }), err);
}

bool PosixFileSys::SetOwnerAt(const DirHandle& dir, std::string_view name, uint32_t uid,
                              uint32_t gid, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  return Done(Retry([&] { return fchownat(dirFd, cname.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW); }),
              err);
}

bool PosixFileSys::ReadInodeFlags(const SysHandle& h, uint32_t* flags, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  // The kernel reads and writes an int here, whatever the ioctl number says.
  int value = 0;
  if (int e = Retry([&] { return ioctl(fd, FS_IOC_GETFLAGS, &value); }); e != 0) {
    return Done(e, err);
  }
  *flags = static_cast<uint32_t>(value);
  return true;
}

bool PosixFileSys::WriteInodeFlags(const SysHandle& h, uint32_t flags, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  int value = static_cast<int>(flags);
  return Done(Retry([&] { return ioctl(fd, FS_IOC_SETFLAGS, &value); }), err);
}

// --- links and special files -------------------------------------------------------------------

bool PosixFileSys::ReadLinkAt(const DirHandle& dir, std::string_view name, std::string* target,
                              SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  char buf[4096];
  ssize_t n = readlinkat(dirFd, cname.c_str(), buf, sizeof buf);
  if (n < 0) return Done(errno, err);
  // A full buffer may be a cut target; targets beyond 4095 bytes are not carried.
  if (static_cast<size_t>(n) >= sizeof buf) return Done(ENAMETOOLONG, err);
  target->assign(buf, static_cast<size_t>(n));
  return true;
}

bool PosixFileSys::MakeSymlinkAt(const DirHandle& dir, std::string_view name,
                                 std::string_view target, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  CName ctarget;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err) || !ctarget.Set(target, err)) {
    return false;
  }
  return Done(Retry([&] { return symlinkat(ctarget.c_str(), dirFd, cname.c_str()); }), err);
}

bool PosixFileSys::MakeSpecialAt(const DirHandle& dir, std::string_view name, EntryKind kind,
                                 uint32_t mode, uint64_t rdev, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  uint32_t type = TypeBitsOf(kind);
  if (type == 0) return Done(EINVAL, err);
  bool device = kind == EntryKind::kCharDev || kind == EntryKind::kBlockDev;
  dev_t devNum = device ? static_cast<dev_t>(rdev) : 0;
  return Done(
      Retry([&] { return mknodat(dirFd, cname.c_str(), type | (mode & kModePermMask), devNum); }),
      err);
}

bool PosixFileSys::LinkEntry(const DirHandle& oldDir, std::string_view oldName,
                             const DirHandle& newDir, std::string_view newName, SysErr* err) {
  int oldFd = DirFd(oldDir, err);
  int newFd = DirFd(newDir, err);
  if ((oldFd < 0 && oldFd != AT_FDCWD) || (newFd < 0 && newFd != AT_FDCWD)) return false;
  CName cold;
  CName cnew;
  if (!cold.Set(oldName, err) || !cnew.Set(newName, err)) return false;
  return Done(Retry([&] { return linkat(oldFd, cold.c_str(), newFd, cnew.c_str(), 0); }), err);
}

// --- sizes, sparse data and syncing ------------------------------------------------------------

bool PosixFileSys::SetSize(const FileHandle& h, int64_t size, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  return Done(Retry([&] { return ftruncate(fd, size); }), err);
}

bool PosixFileSys::Preallocate(const FileHandle& h, int64_t size, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  if (size > 0) {
    int e = Retry([&] { return fallocate(fd, 0, 0, size); });
    // Without reservation support the length alone is set; a full disk is the caller's case.
    if (e != 0 && e != EOPNOTSUPP && e != ENOSYS) return Done(e, err);
  }
  // fallocate never shrinks: the exact length comes from ftruncate.
  return Done(Retry([&] { return ftruncate(fd, size); }), err);
}

bool PosixFileSys::NextDataRange(const FileHandle& h, int64_t offset, int64_t* dataStart,
                                 int64_t* dataEnd, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  off_t start = lseek(fd, offset, SEEK_DATA);
  if (start < 0) {
    if (errno == ENXIO) {  // no data at or after offset
      *dataStart = *dataEnd = -1;
      return true;
    }
    if (errno != EINVAL && errno != EOPNOTSUPP) return Done(errno, err);
    // The file system cannot tell: the rest of the file is data.
    struct stat st {};
    if (fstat(fd, &st) != 0) return Done(errno, err);
    if (offset >= st.st_size) {
      *dataStart = *dataEnd = -1;
      return true;
    }
    *dataStart = offset;
    *dataEnd = st.st_size;
    return true;
  }
  off_t end = lseek(fd, start, SEEK_HOLE);
  if (end < 0) return Done(errno, err);
  *dataStart = start;
  *dataEnd = end;
  return true;
}

bool PosixFileSys::SyncData(const FileHandle& h, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  return Done(Retry([&] { return fdatasync(fd); }), err);
}

bool PosixFileSys::SyncVolume(const SysHandle& h, SysErr* err) {
  int fd = posix_detail::AnyFd(h, err);
  if (fd < 0 && fd != AT_FDCWD) return false;
  if (fd == AT_FDCWD) {
    fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Done(errno, err);
    int e = Retry([&] { return syncfs(fd); });
    close(fd);
    return Done(e, err);
  }
  return Done(Retry([&] { return syncfs(fd); }), err);
}

bool PosixFileSys::DropCache(const FileHandle& h, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  // posix_fadvise returns its error instead of setting errno.
  return Done(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), err);
}

// --- namespace ---------------------------------------------------------------------------------

namespace {

// mkdirat with the given mode; only a real directory already there counts as kAlreadyExists.
bool MakeDirWithMode(int dirFd, const CName& cname, mode_t mode, SysErr* err) {
  int e = Retry([&] { return mkdirat(dirFd, cname.c_str(), mode); });
  if (e == EEXIST) {
    // Only a real directory counts as "already exists"; a file or a symlink (even one to a
    // directory) there must never be entered.
    struct stat st {};
    if (fstatat(dirFd, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
      e = ENOTDIR;
    }
  }
  return Done(e, err);
}

}  // namespace

bool PosixFileSys::MakeDir(const DirHandle& dir, std::string_view name, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  return MakeDirWithMode(dirFd, cname, 0700, err);
}

bool PosixFileSys::MakeUserDir(const DirHandle& dir, std::string_view name, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  return MakeDirWithMode(dirFd, cname, 0777, err);
}

bool PosixFileSys::RemoveFile(const DirHandle& dir, std::string_view name, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  return Done(Retry([&] { return unlinkat(dirFd, cname.c_str(), 0); }), err);
}

bool PosixFileSys::RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  int e = Retry([&] { return unlinkat(dirFd, cname.c_str(), AT_REMOVEDIR); });
  if (e == EEXIST) {  // some file systems say "exists" for "not empty"
    if (err != nullptr) *err = SysErr{e, ErrClass::kNotEmpty};
    return false;
  }
  return Done(e, err);
}

namespace {

// Rename without replacing where renameat2 lacks RENAME_NOREPLACE. A file moves by a new link
// and the removal of the old name, which fails cleanly on an existing target; a directory (or a
// file system without links) is checked first, leaving a small window a plain rename cannot close.
int RenameNoReplaceFallback(int oldFd, const char* oldName, int newFd, const char* newName) {
  struct stat st {};
  if (fstatat(oldFd, oldName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    int e = Retry([&] { return linkat(oldFd, oldName, newFd, newName, 0); });
    if (e == 0) {
      e = Retry([&] { return unlinkat(oldFd, oldName, 0); });
      if (e != 0) unlinkat(newFd, newName, 0);  // undo: the old name stays the only one
      return e;
    }
    if (e != EPERM && e != EOPNOTSUPP && e != EMLINK) return e;
  }
  struct stat target {};
  if (fstatat(newFd, newName, &target, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return Retry([&] { return renameat(oldFd, oldName, newFd, newName); });
}

}  // namespace

bool PosixFileSys::RenameEntry(const DirHandle& oldDir, std::string_view oldName,
                               const DirHandle& newDir, std::string_view newName, bool replace,
                               SysErr* err) {
  int oldFd = DirFd(oldDir, err);
  int newFd = DirFd(newDir, err);
  if ((oldFd < 0 && oldFd != AT_FDCWD) || (newFd < 0 && newFd != AT_FDCWD)) return false;
  CName cold;
  CName cnew;
  if (!cold.Set(oldName, err) || !cnew.Set(newName, err)) return false;
  if (replace) {
    return Done(Retry([&] { return renameat(oldFd, cold.c_str(), newFd, cnew.c_str()); }), err);
  }
  int e =
      Retry([&] { return renameat2(oldFd, cold.c_str(), newFd, cnew.c_str(), RENAME_NOREPLACE); });
  if (e == EINVAL || e == ENOSYS) {
    e = RenameNoReplaceFallback(oldFd, cold.c_str(), newFd, cnew.c_str());
  }
  return Done(e, err);
}

// --- volumes and privileges --------------------------------------------------------------------

bool PosixFileSys::QueryVolume(const SysHandle& h, VolumeInfo* out, SysErr* err) {
  int fd = posix_detail::AnyFd(h, err);
  if (fd < 0 && fd != AT_FDCWD) return false;
  const char* self = fd == AT_FDCWD ? "." : "";
  int flags = fd == AT_FDCWD ? 0 : AT_EMPTY_PATH;
  struct statfs fs {};
  int e = fd == AT_FDCWD ? Retry([&] { return statfs(".", &fs); })
                         : Retry([&] { return fstatfs(fd, &fs); });
  if (e != 0) return Done(e, err);
  struct statx sx {};
  if (int se = StatxRetry(fd, self, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx); se != 0) {
    return Done(se, err);
  }
  *out = VolumeInfo{};
  out->fsType = static_cast<uint64_t>(fs.f_type);
  out->blockSize = static_cast<uint32_t>(fs.f_bsize);
  uint64_t unit = fs.f_frsize != 0 ? static_cast<uint64_t>(fs.f_frsize) : out->blockSize;
  out->totalBytes = static_cast<uint64_t>(fs.f_blocks) * unit;
  out->freeBytes = static_cast<uint64_t>(fs.f_bavail) * unit;
  out->mountId = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  out->dev = posix_detail::DevOfStatx(sx);
  out->readOnly = (fs.f_flags & ST_RDONLY) != 0;
  return true;
}

bool PosixFileSys::FindMount(const SysHandle& h, MountEntry* out, SysErr* err) {
  VolumeInfo vol;
  if (!QueryVolume(h, &vol, err)) return false;
  std::vector<MountEntry> mounts;
  if (!ReadMountInfo("/proc/self/mountinfo", &mounts)) return Done(ENOENT, err);
  const MountEntry* found = vol.mountId != 0 ? FindMountById(mounts, vol.mountId) : nullptr;
  if (found == nullptr) {
    DevNum dev{major(static_cast<dev_t>(vol.dev)), minor(static_cast<dev_t>(vol.dev))};
    found = FindMountByDev(mounts, dev);
  }
  if (found == nullptr) return Done(ENOENT, err);
  *out = *found;
  return true;
}

uint32_t PosixFileSys::SectorSize(const SysHandle& h) {
  VolumeInfo vol;
  if (!QueryVolume(h, &vol, nullptr)) return 0;
  return SectorSizeOfDev(vol.dev);
}

uint32_t PosixFileSys::SectorSizeOfDev(uint64_t dev) {
  {
    MutexLock guard(cacheLock);
    auto it = sectorSizes.find(dev);
    if (it != sectorSizes.end()) return it->second;
  }
  uint32_t size = 0;
  dev_t d = static_cast<dev_t>(dev);
  std::string base = "/sys/dev/block/" + std::to_string(major(d)) + ":" + std::to_string(minor(d));
  std::string line;
  // A partition has no queue of its own: its disk (the parent directory) has.
  if (ReadFirstLine(base + "/queue/logical_block_size", &line) ||
      ReadFirstLine(base + "/../queue/logical_block_size", &line)) {
    uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec == std::errc() && value >= 512) size = value;
  }
  MutexLock guard(cacheLock);
  sectorSizes[dev] = size;
  return size;
}

Capabilities PosixFileSys::HeldCapabilities() {
  {
    MutexLock guard(cacheLock);
    if (heldCapsRead) return heldCaps;
  }
  Capabilities caps;
  std::string status;
  if (ReadWholeFile("/proc/self/status", size_t{1} << 20, &status).Ok()) {
    size_t pos = status.find("\nCapEff:");
    if (pos != std::string::npos) {
      pos += 8;
      while (pos < status.size() && (status[pos] == '\t' || status[pos] == ' ')) ++pos;
      size_t end = status.find('\n', pos);
      if (end == std::string::npos) end = status.size();
      uint64_t mask = 0;
      auto [ptr, ec] = std::from_chars(status.data() + pos, status.data() + end, mask, 16);
      if (ec == std::errc()) caps.effective = mask;
    }
  }
  uint64_t m = caps.effective;
  bool all = HasCap(m, kCapDacReadSearch) && HasCap(m, kCapDacOverride) && HasCap(m, kCapFowner) &&
             HasCap(m, kCapChown);
  caps.backup = all;
  caps.restore = all;
  caps.security = HasCap(m, kCapSysAdmin);
  caps.makeDevices = HasCap(m, kCapMknod);
  caps.linuxImmutable = HasCap(m, kCapLinuxImmutable);
  MutexLock guard(cacheLock);
  heldCaps = caps;
  heldCapsRead = true;
  return heldCaps;
}

}  // namespace trx
