// Plain file access for the layers outside the engine (settings, logs, path lists, traces,
// kernel text files). Every descriptor is close-on-exec and never becomes a controlling
// terminal, interrupted calls are retried, and each call hands back the system's error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/sys_err.h"
#include "foundation/unique_fd.h"

namespace trx {

// How OpenFile opens. Combine with |.
enum OpenFlag : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,        // write only; with kOpenRead: read and write
  kOpenCreate = 1u << 2,       // create when missing (with the mode given)
  kOpenExclusive = 1u << 3,    // with kOpenCreate: fail with EEXIST when it exists
  kOpenAppend = 1u << 4,       // every write goes to the end
  kOpenNoFollow = 1u << 5,     // refuse a symbolic link at the last component
  kOpenNonBlocking = 1u << 6,  // a fifo or device does not make the open or reads wait
  kOpenDirectory = 1u << 7,    // only a directory (to list it or to open names inside it)
};

// The descriptor that names the working directory for OpenFileAt and the other *At calls.
int WorkingDirFd();

// Opens name relative to the open directory dirFd (or WorkingDirFd()); mode applies to a file
// created. An invalid dirFd fails with EBADF.
SysErr OpenFileAt(int dirFd, const std::string& name, unsigned flags, UniqueFd* out,
                  unsigned mode = 0600);
// The same for a path, relative to the working directory when not absolute.
SysErr OpenFile(const std::string& path, unsigned flags, UniqueFd* out, unsigned mode = 0600);

// Why a whole-file read did not give the file.
enum class WholeFileFault {
  kNone,        // read whole
  kSystem,      // a system call failed: see err
  kNotRegular,  // a directory, fifo, device or socket
  kTooLarge,    // more than the limit (at the start or grown while read)
};

struct WholeFileResult {
  WholeFileFault fault = WholeFileFault::kNone;
  SysErr err;
  // The size the file reported when the read began. Kernel attribute files report a size of
  // their own (0 or a page), so a shorter content is not a fault here; callers that can tell a
  // truncated file compare.
  uint64_t sizeAtStart = 0;

  bool Ok() const { return fault == WholeFileFault::kNone; }
};

// Reads the open regular file fd from its current position to its end into *out, at most limit
// bytes. Kernel text files (procfs, sysfs) are read to their end whatever size they report.
WholeFileResult ReadWholeFd(int fd, size_t limit, std::string* out);
// Opens name inside dirFd (kOpenRead | kOpenNonBlocking | extraFlags, so a fifo never blocks)
// and reads it whole.
WholeFileResult ReadWholeFileAt(int dirFd, const std::string& name, unsigned extraFlags,
                                size_t limit, std::string* out);
// The same for a path.
WholeFileResult ReadWholeFile(const std::string& path, size_t limit, std::string* out);

// Reads up to len bytes into buf; *got is 0 at the end of the file.
SysErr ReadSome(int fd, void* buf, size_t len, size_t* got);
// Writes all of data, continuing short writes. What was written before a failure stays written.
SysErr WriteAll(int fd, std::string_view data);
// Flushes the file's data and metadata to its device.
SysErr SyncFile(int fd);

// Replaces name inside dirFd with content, all or nothing: content goes into tmpName (created
// new, mode 0600, never through a link), is synced, and is renamed over name; then the directory
// is synced. On failure tmpName is removed and name is left as it was. The rename replaces the
// entry itself, a symbolic link included.
// flush false leaves out both syncs: for content that may be lost in a crash (the rename is
// still all or nothing for other processes).
SysErr ReplaceFileAt(int dirFd, const std::string& name, const std::string& tmpName,
                     std::string_view content, bool flush = true);

// Takes the exclusive advisory lock of the open file, waiting for it. Closing the descriptor
// (or the process ending) releases it.
SysErr LockFileExclusive(int fd);

// Makes the directory name inside dirFd with mode (before the umask).
SysErr MakeDirAt(int dirFd, const std::string& name, unsigned mode);
// Removes the file (not a directory) name inside dirFd; a link goes itself.
SysErr RemoveFileAt(int dirFd, const std::string& name);
// Renames an entry of dirFd to another name inside the same directory, replacing what is there.
SysErr RenameAt(int dirFd, const std::string& from, const std::string& to);
// True when dirFd holds an entry of that name (a symbolic link counts as itself).
bool EntryExistsAt(int dirFd, const std::string& name);

// True when fd is a terminal.
bool IsTerminal(int fd);

// The ids of this process and of the calling thread, as the system shows them.
int CurrentProcessId();
long CurrentThreadId();

}  // namespace trx
