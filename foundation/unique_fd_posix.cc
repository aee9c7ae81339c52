/*
 * Out-of-line UniqueFd code: Reset closes the old descriptor, and the helpers open a directory
 * without following a final symlink or duplicate a descriptor, giving an invalid UniqueFd on
 * failure.
 */
#include "foundation/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace trx {

void UniqueFd::Reset(int fd) {
  // Reset with the descriptor already held keeps it open rather than closing the number it goes on
  // holding.
  if (descriptor >= 0 && descriptor != fd)
    close(descriptor);  // close is never retried on Linux: the fd is gone
  descriptor = fd;
}

UniqueFd OpenDirAtNoFollow(int dirFd, const char* name) {
  int fd;
  do {
    fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

UniqueFd OpenDirNoFollow(const char* path) { return OpenDirAtNoFollow(AT_FDCWD, path); }

UniqueFd DupFd(int fd) {
  if (fd < 0) return UniqueFd();
  return UniqueFd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

}  // namespace trx
