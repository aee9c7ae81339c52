#include "frontend/main_log.h"

#include "frontend/log_open.h"
#include "frontend/write_all.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace trx {

bool MainLog::Open(const std::string& path) {
  if (fd >= 0) return true;
  return TakeOpened(OpenLogPath(path));
}

bool MainLog::OpenAt(int dirFd, const std::string& name) {
  if (fd >= 0) return true;
  return TakeOpened(OpenLogAt(dirFd, name, false));
}

bool MainLog::TakeOpened(int opened) {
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
