#include "frontend/main_log.h"

#include "foundation/sys_file.h"
#include "foundation/trace.h"
#include "frontend/log_open.h"

namespace trx {

bool MainLog::Open(const std::string& path) {
  if (fd.Valid()) return true;
  UniqueFd opened;
  SysErr err = OpenLogPath(path, &opened);
  return TakeOpened(std::move(opened), err, path);
}

bool MainLog::OpenAt(int dirFd, const std::string& name) {
  if (fd.Valid()) return true;
  UniqueFd opened;
  SysErr err = OpenLogAt(dirFd, name, false, &opened);
  return TakeOpened(std::move(opened), err, name);
}

bool MainLog::TakeOpened(UniqueFd opened, SysErr err, const std::string& name) {
  // The lock lives on the log's own descriptor: the kernel releases it when the
  // descriptor closes or the process dies, so there is no abandoned-lock case.
  if (!err.Failed()) err = LockFileExclusive(opened.Get());
  if (err.Failed()) {
    Trace("Main log %s not used (%s %d)\n", name.c_str(), SysErrText(err).c_str(), err.code);
    return false;
  }
  fd = std::move(opened);
  return true;
}

void MainLog::Close() { fd.Reset(); }  // closing also releases the lock

void MainLog::Append(std::string_view text) {
  if (fd.Valid()) WriteAll(fd.Get(), text);
}

}  // namespace trx
