#include "frontend/main_log.h"

#include "frontend/write_all.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace trx {

bool MainLog::Open(const std::string& path) {
  if (fd >= 0) return true;
  int opened;
  do {
    opened = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  } while (opened < 0 && errno == EINTR);
  if (opened < 0) return false;
  // The lock lives on the log's own descriptor: the kernel releases it when the
  // descriptor closes or the process dies, so there is no abandoned-lock case.
  int locked;
  do {
    locked = flock(opened, LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    close(opened);
    return false;
  }
  fd = opened;
  return true;
}

void MainLog::Close() {
  if (fd < 0) return;
  close(fd);  // also releases the lock
  fd = -1;
}

void MainLog::Append(std::string_view text) {
  if (fd >= 0) WriteAll(fd, text);
}

}  // namespace trx
