/*
 * Implements the portable file calls on POSIX descriptors and reports failures as SysErr values
 * built from errno. OpenFlagsOf turns OpenFlag bits into open flags and always adds close-on-exec
 * and no-controlling-terminal. The whole-file readers all end in ReadWholeFd, which checks the
 * file's type and size and then reads in chunks through ReadSome. ReplaceFileAt combines
 * OpenFileAt, WriteAll, SyncFile, RenameAt and RemoveFileAt into its write-sync-rename sequence.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/sys_file.h"

namespace trx {
namespace {

// Must run right after the failing call, before anything else can change errno.
SysErr LastErr() { return SysErrFromCode(errno); }

int OpenFlagsOf(unsigned flags) {
  int sys = O_CLOEXEC | O_NOCTTY;
  const bool read = (flags & kOpenRead) != 0;
  const bool write = (flags & kOpenWrite) != 0;
  // With neither kOpenRead nor kOpenWrite set, the file opens read-only.
  sys |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & kOpenCreate) sys |= O_CREAT;
  if (flags & kOpenExclusive) sys |= O_EXCL;
  if (flags & kOpenAppend) sys |= O_APPEND;
  if (flags & kOpenNoFollow) sys |= O_NOFOLLOW;
  if (flags & kOpenNonBlocking) sys |= O_NONBLOCK;
  if (flags & kOpenDirectory) sys |= O_DIRECTORY;
  return sys;
}

}  // namespace

int WorkingDirFd() { return AT_FDCWD; }

SysErr OpenFileAt(int dirFd, const std::string& name, unsigned flags, UniqueFd* out,
                  unsigned mode) {
  // out is emptied first, so on every failure path it holds no descriptor.
  out->Reset();
  // A negative dirFd other than the working-directory marker is refused here with EBADF instead of
  // being passed to the system.
  if (dirFd < 0 && dirFd != AT_FDCWD) return SysErrFromCode(EBADF);
  int fd;
  do {
    // mode only matters when O_CREAT makes a new file; an EINTR return reopens.
    fd = openat(dirFd, name.c_str(), OpenFlagsOf(flags), static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastErr();
  out->Reset(fd);
  return SysErr();
}

SysErr OpenFile(const std::string& path, unsigned flags, UniqueFd* out, unsigned mode) {
  return OpenFileAt(AT_FDCWD, path, flags, out, mode);
}

WholeFileResult ReadWholeFd(int fd, size_t limit, std::string* out) {
  out->clear();
  struct stat st {};
  // fstat runs before any read, so a fifo or device is refused as kNotRegular and an oversized
  // file fails without reading a byte.
  if (fstat(fd, &st) != 0) return {WholeFileFault::kSystem, LastErr()};
  if (!S_ISREG(st.st_mode)) return {WholeFileFault::kNotRegular, SysErr()};
  const auto size = static_cast<uint64_t>(st.st_size);
  // Here sizeAtStart is still filled, so the caller sees how large the file claimed to be.
  if (size > limit) return {WholeFileFault::kTooLarge, SysErr(), size};
  // The reported size is only used for reserving: the loop reads until ReadSome gives 0, so kernel
  // files that report 0 or a page are still read to their end.
  out->reserve(static_cast<size_t>(size));
  char chunk[65536];
  for (;;) {
    size_t got = 0;
    SysErr err = ReadSome(fd, chunk, sizeof(chunk), &got);
    if (err.Failed()) return {WholeFileFault::kSystem, err, size};
    if (got == 0) break;
    // Checked per chunk, so growth during the read is caught. Example: with limit 100, 90 bytes
    // read and 20 more received, 110 > 100 gives kTooLarge, and out keeps the 90 bytes already
    // appended.
    if (out->size() + got > limit) return {WholeFileFault::kTooLarge, SysErr(), size};
    out->append(chunk, got);
  }
  return {WholeFileFault::kNone, SysErr(), size};
}

WholeFileResult ReadWholeFileAt(int dirFd, const std::string& name, unsigned extraFlags,
                                size_t limit, std::string* out) {
  out->clear();
  UniqueFd fd;
  // Non-blocking so opening a fifo cannot hang; fstat in ReadWholeFd then rejects it.
  SysErr err = OpenFileAt(dirFd, name, kOpenRead | kOpenNonBlocking | extraFlags, &fd);
  if (err.Failed()) return {WholeFileFault::kSystem, err};
  return ReadWholeFd(fd.Get(), limit, out);
}

WholeFileResult ReadWholeFile(const std::string& path, size_t limit, std::string* out) {
  return ReadWholeFileAt(AT_FDCWD, path, 0, limit, out);
}

SysErr ReadSome(int fd, void* buf, size_t len, size_t* got) {
  ssize_t done;
  do {
    done = read(fd, buf, len);
  } while (done < 0 && errno == EINTR);
  *got = done > 0 ? static_cast<size_t>(done) : 0;
  return done < 0 ? LastErr() : SysErr();
}

SysErr WriteAll(int fd, std::string_view data) {
  const char* next = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t done = write(fd, next, left);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return LastErr();
    // A write that returns 0 would otherwise repeat forever, so it ends the loop as EIO.
    if (done == 0) return SysErrFromCode(EIO);  // no progress: never loop forever
    next += done;
    left -= static_cast<size_t>(done);
  }
  return SysErr();
}

SysErr SyncFile(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 ? LastErr() : SysErr();
}

SysErr ReplaceFileAt(int dirFd, const std::string& name, const std::string& tmpName,
                     std::string_view content, bool flush) {
  UniqueFd fd;
  // Exclusive and no-follow: an existing tmpName, a link included, fails with EEXIST, and the
  // function returns before the cleanup, so that entry is not removed.
  SysErr err = OpenFileAt(dirFd, tmpName, kOpenWrite | kOpenCreate | kOpenExclusive | kOpenNoFollow,
                          &fd, 0600);
  if (err.Failed()) return err;
  err = WriteAll(fd.Get(), content);
  if (!err.Failed() && flush) err = SyncFile(fd.Get());
  // close reports a delayed write error of some file systems (NFS): it counts.
  if (close(fd.Release()) != 0 && !err.Failed()) err = LastErr();
  // The rename runs only when writing, syncing and closing all succeeded, so name is never
  // replaced by partial content.
  if (!err.Failed()) err = RenameAt(dirFd, tmpName, name);
  if (err.Failed()) {
    // The result of the removal is ignored; the first failure is what the caller gets.
    RemoveFileAt(dirFd, tmpName);
    return err;
  }
  if (!flush) return SysErr();
  // Some file systems cannot sync a directory (EINVAL); the rename then stands as it is.
  err = SyncFile(dirFd);
  return err.code == EINVAL ? SysErr() : err;
}

SysErr LockFileExclusive(int fd) {
  int rc;
  do {
    // flock blocks until the lock is free; a signal interrupting the wait restarts it.
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 ? LastErr() : SysErr();
}

SysErr MakeDirAt(int dirFd, const std::string& name, unsigned mode) {
  // Unlike the open, read and sync wrappers, these single calls are not retried on EINTR.
  return mkdirat(dirFd, name.c_str(), static_cast<mode_t>(mode)) != 0 ? LastErr() : SysErr();
}

SysErr RemoveFileAt(int dirFd, const std::string& name) {
  return unlinkat(dirFd, name.c_str(), 0) != 0 ? LastErr() : SysErr();
}

SysErr RenameAt(int dirFd, const std::string& from, const std::string& to) {
  return renameat(dirFd, from.c_str(), dirFd, to.c_str()) != 0 ? LastErr() : SysErr();
}

bool EntryExistsAt(int dirFd, const std::string& name) {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a dangling symbolic link count as an existing entry.
  return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

int CurrentProcessId() { return static_cast<int>(getpid()); }

// The kernel's thread id through the raw syscall, the number the system shows for the thread.
long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

}  // namespace trx
