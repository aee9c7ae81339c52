/*
 * Opens log files and the log directory relative to an open directory descriptor, refusing a
 * symbolic link at the last component.
 */
#include "frontend/log_open.h"

#include <cerrno>

#include "foundation/sys_file.h"

namespace trx {
namespace {

SysErr OpenAppend(int dirFd, const std::string& name, bool createNew, UniqueFd* out) {
  unsigned flags = kOpenWrite | kOpenCreate | kOpenAppend | kOpenNoFollow;
  // Exclusive creation makes createNew fail when the name already exists.
  if (createNew) flags |= kOpenExclusive;
  return OpenFileAt(dirFd, name, flags, out, 0600);
}

}  // namespace

SysErr OpenLogAt(int dirFd, const std::string& name, bool createNew, UniqueFd* out) {
  if (dirFd < 0) {
    out->Reset();
    return SysErrFromCode(EBADF);
  }
  return OpenAppend(dirFd, name, createNew, out);
}

SysErr OpenLogPath(const std::string& path, UniqueFd* out) {
  return OpenAppend(WorkingDirFd(), path, false, out);
}

SysErr OpenLogDirAt(int dirFd, const std::string& name, UniqueFd* out) {
  out->Reset();
  if (dirFd < 0) return SysErrFromCode(EBADF);
  SysErr made = MakeDirAt(dirFd, name, 0700);
  // EEXIST is tolerated so an existing directory is reused; the no-follow open then refuses it
  // when it is a link.
  if (made.Failed() && made.code != EEXIST) return made;
  *out = OpenDirAtNoFollow(dirFd, name.c_str());
  return out->Valid() ? SysErr() : SysErrFromCode(errno);
}

}  // namespace trx
