// Directory listing and entry metadata: getdents64 with a large buffer, then one statx per
// entry relative to the directory, never following links.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "engine/file_sys_posix.h"
#include "engine/file_sys_posix_detail.h"

namespace trx {

using posix_detail::CName;
using posix_detail::DirFd;
using posix_detail::FillEntry;
using posix_detail::HandleFd;
using posix_detail::kStatxWanted;
using posix_detail::StatxRetry;

namespace {

// One getdents64 record as the kernel lays it out.
struct LinuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Large enough that a directory of a few thousand entries is read in one or two calls.
constexpr size_t kDirBufSize = 256 * 1024;

// AT_NO_AUTOMOUNT: listing must never trigger an automount of an entry.
constexpr int kNoFollowFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;

}  // namespace

bool PosixFileSys::HasEntries(const DirHandle& dir, bool* any, SysErr* err) {
  *any = false;
  int fd = HandleFd(dir, err);
  if (fd < 0) return false;
  if (MarkListed(dir) && lseek(fd, 0, SEEK_SET) < 0) {
    SetSysErr(err, errno);
    return false;
  }
  // "." and ".." come first on most file systems, but not on all: read on until an entry or
  // the end.
  alignas(LinuxDirent64) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetSysErr(err, errno);
      return false;
    }
    if (n == 0) return true;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + pos);
      pos += d->reclen;
      const char* name = d->name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      *any = true;
      return true;
    }
  }
}

bool PosixFileSys::ListDir(const DirHandle& dir, std::vector<EntryInfo>* out, SysErr* err) {
  out->clear();
  int fd = HandleFd(dir, err);
  if (fd < 0) return false;
  // The directory's own metadata finds mount points only on kernels without the mount-root
  // attribute: it is asked for the first time an entry needs it.
  struct statx parent {};
  bool haveParent = false;
  // Listing always starts from the top, also on a handle listed before; a fresh handle is
  // there already, which spares a call per directory of a walk.
  if (MarkListed(dir) && lseek(fd, 0, SEEK_SET) < 0) {
    SetSysErr(err, errno);
    return false;
  }
  // One buffer per thread: directories are listed often and the buffer is too large for the
  // stack and too costly to map and unmap each time.
  thread_local std::vector<char> buf;
  if (buf.size() < kDirBufSize) buf.resize(kDirBufSize);

  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      SetSysErr(err, errno);
      out->clear();
      return false;
    }
    if (n == 0) return true;
    for (long pos = 0; pos < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf.data() + pos);
      pos += d->reclen;
      const char* name = d->name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      struct statx sx {};
      int e = StatxRetry(fd, name, kNoFollowFlags, kStatxWanted, &sx);
      // Removed between listing and query: as if it had gone before the listing.
      if (e == ENOENT) continue;
      if (e != 0) {
        SetSysErr(err, e);
        out->clear();
        return false;
      }
      if (!haveParent && S_ISDIR(sx.stx_mode) &&
          (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
        if (int pe = StatxRetry(fd, "", AT_EMPTY_PATH, kStatxWanted, &parent); pe != 0) {
          SetSysErr(err, pe);
          out->clear();
          return false;
        }
        haveParent = true;
      }
      out->emplace_back();
      FillEntry(sx, haveParent ? &parent : nullptr, std::string_view(name, strlen(name)),
                &out->back());
    }
  }
}

bool PosixFileSys::StatHandle(const SysHandle& h, EntryInfo* out, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  struct statx sx {};
  if (int e = StatxRetry(fd, "", AT_EMPTY_PATH, kStatxWanted, &sx); e != 0) {
    SetSysErr(err, e);
    return false;
  }
  FillEntry(sx, nullptr, std::string_view(), out);
  return true;
}

bool PosixFileSys::StatAt(const DirHandle& dir, std::string_view name, bool followLinks,
                          EntryInfo* out, SysErr* err) {
  int fd = DirFd(dir, err);
  if (fd < 0 && fd != AT_FDCWD) return false;
  CName cname;
  if (!cname.Set(name, err)) return false;
  struct statx sx {};
  int flags = followLinks ? AT_NO_AUTOMOUNT : kNoFollowFlags;
  if (int e = StatxRetry(fd, cname.c_str(), flags, kStatxWanted, &sx); e != 0) {
    SetSysErr(err, e);
    return false;
  }
  // The parent is only needed to find mount points on kernels without the mount-root attribute.
  struct statx parent {};
  const struct statx* parentPtr = nullptr;
  if (S_ISDIR(sx.stx_mode) && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 &&
      fd != AT_FDCWD && StatxRetry(fd, "", AT_EMPTY_PATH, kStatxWanted, &parent) == 0) {
    parentPtr = &parent;
  }
  // The entry's own name is its last component (a path given relative to the working
  // directory keeps only that part), so a hidden name is judged by the name itself.
  std::string_view last = name;
  if (size_t slash = last.find_last_of('/');
      slash != std::string_view::npos && slash + 1 < last.size()) {
    last = last.substr(slash + 1);
  }
  FillEntry(sx, parentPtr, last, out);
  out->name.assign(name.data(), name.size());
  return true;
}

}  // namespace trx
