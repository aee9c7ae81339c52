// Helpers shared by the *_posix.cc files of the file-system layer. Private to them: this header
// carries POSIX types and is never included by engine code.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/file_sys.h"

namespace trx::posix_detail {

// A name as the system wants it: NUL-terminated. Refuses names holding a NUL byte (the system
// would silently cut them) and names longer than a path may be.
class CName {
 public:
  // Returns false with *err (EINVAL, ENAMETOOLONG) when name cannot be passed to the system.
  [[nodiscard]] bool Set(std::string_view name, SysErr* err);
  const char* c_str() const { return text.c_str(); }

 private:
  std::string text;
};

// The descriptor of a directory handle: an open fd or AT_FDCWD. -1 with EBADF in *err for an
// empty handle.
int DirFd(const DirHandle& dir, SysErr* err);
// The descriptor of an open file or directory; -1 with EBADF in *err for an empty handle or
// the working directory.
int HandleFd(const SysHandle& h, SysErr* err);
// As HandleFd, but the working directory gives AT_FDCWD.
int AnyFd(const SysHandle& h, SysErr* err);

// The basic fields, birth time and mount id: everything EntryInfo holds.
constexpr unsigned kStatxWanted = STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID;

// File time of a statx timestamp (100 ns units since 1601; saturates far outside 1601..30828).
int64_t FileTimeOfStatx(const struct statx_timestamp& ts);
// A file time as a timespec for utimensat / futimens.
struct timespec TimespecOfFileTime(int64_t fileTime);
// (dev, ino) as one 64-bit device number and inode.
uint64_t DevOfStatx(const struct statx& sx);

// Fills *out from sx (all but name). parent: the statx of the containing directory, or null
// when unknown; it is used to flag mount points on kernels without the mount-root attribute.
void FillEntry(const struct statx& sx, const struct statx* parent, std::string_view name,
               EntryInfo* out);

// statx that retries EINTR; returns 0 or an errno value.
int StatxRetry(int dirFd, const char* name, int flags, unsigned mask, struct statx* out);

// "/proc/self/fd/<fd>/<name>", or name itself for the working directory: a path that reaches
// the entry name in dir without following its last component, for the path-only l*xattr calls.
std::string EntryPath(int dirFd, const char* name);

}  // namespace trx::posix_detail
