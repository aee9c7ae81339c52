#include "frontend/log_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/unique_fd.h"

namespace trx {
namespace {

int OpenAppend(int dirFd, const std::string& name, bool createNew) {
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  if (createNew) flags |= O_EXCL;
  int fd;
  do {
    fd = openat(dirFd, name.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int OpenLogAt(int dirFd, const std::string& name, bool createNew) {
  if (dirFd < 0) {
    errno = EBADF;
    return -1;
  }
  return OpenAppend(dirFd, name, createNew);
}

int OpenLogPath(const std::string& path) { return OpenAppend(AT_FDCWD, path, false); }

int OpenLogDirAt(int dirFd, const std::string& name) {
  if (dirFd < 0) return -1;
  if (mkdirat(dirFd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  return OpenDirAtNoFollow(dirFd, name.c_str()).Release();
}

}  // namespace trx
