// Temporary directories and their careful removal.
#include "tests/support/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace trx::test {

namespace {

// Clears immutable and append-only flags (left by chattr tests), which stop even root.
void ClearInodeFlags(int dirFd, const char* name) {
  // O_NOFOLLOW makes open fail on a symlink, so a link target's flags are never touched;
  // O_NONBLOCK stops open from waiting on a fifo that has no writer.
  int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  // When the file system does not support these flags, the ioctl fails and the entry is left as it
  // is.
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
    flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  close(fd);
}

// Empties the directory open at fd (on device dev). Returns false when something stayed.
bool EmptyDir(int fd, dev_t dev) {
  bool ok = true;
  // Only a duplicate is handed to fdopendir, because closedir closes it while the caller keeps
  // using fd for the *at calls.
  DIR* dir = fdopendir(dup(fd));
  if (dir == nullptr) return false;
  // All names are gathered and the stream closed before anything is removed, so removals cannot
  // disturb readdir.
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  closedir(dir);
  for (const std::string& name : names) {
    struct stat st {};
    // An entry that disappeared since readdir is skipped without counting as a failure.
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ClearInodeFlags(fd, name.c_str());
    if (!S_ISDIR(st.st_mode)) {
      if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) ok = false;
      continue;
    }
    if (st.st_dev != dev) {  // a mount left behind: never descend into it
      ok = false;
      continue;
    }
    fchmodat(fd, name.c_str(), 0700, 0);  // unreadable directories of permission tests
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      ok = false;
      continue;
    }
    // The recursion comes first, so it still runs after an earlier failure, while ok keeps that
    // failure.
    ok = EmptyDir(sub, dev) && ok;
    close(sub);
    if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) ok = false;
  }
  return ok;
}

}  // namespace

bool RemoveTree(const std::string& path) {
  struct stat st {};
  // A path that is already missing counts as removed; any other lstat error is a failure.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  ClearInodeFlags(AT_FDCWD, path.c_str());
  // A symlink is unlinked itself and never followed.
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  // The root needs read and search permission to be listed and write permission for its entries to
  // be removed.
  chmod(path.c_str(), 0700);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = EmptyDir(fd, st.st_dev);
  close(fd);
  // rmdir is still tried after a partial failure, and the result also reports what EmptyDir left
  // behind.
  return rmdir(path.c_str()) == 0 && ok;
}

TempDir::TempDir(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    const char* tmp = getenv("TMPDIR");
    // A relative TMPDIR is ignored in favour of /tmp.
    base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  }
  std::string templ = base + "/trx-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // On failure dirPath stays empty, so Path() shows the failure and the destructor has nothing to
  // remove.
  if (mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp under " << base << ": " << strerror(errno);
    return;
  }
  dirPath = buf.data();
  chmod(dirPath.c_str(), 0755);  // reachable by the unprivileged uid of permission tests
}

TempDir::~TempDir() {
  if (!dirPath.empty() && !RemoveTree(dirPath)) {
    ADD_FAILURE() << "could not remove " << dirPath;
  }
}

}  // namespace trx::test
