// Opening the log files. A log is never opened through a symbolic link at its last component:
// trx often runs as root, and a link planted where a log goes would make it append to any file.
#pragma once

#include <string>

#include "foundation/sys_err.h"
#include "foundation/unique_fd.h"

namespace trx {

// Opens name inside the open directory dirFd for appending, creating it with mode 0600 (createNew:
// only a file that does not exist yet). EBADF when dirFd is negative.
SysErr OpenLogAt(int dirFd, const std::string& name, bool createNew, UniqueFd* out);
// The same for a path the user gave, used as given (relative to the working directory).
SysErr OpenLogPath(const std::string& path, UniqueFd* out);
// Makes the directory name inside dirFd (mode 0700) when missing and opens it, refusing a link.
SysErr OpenLogDirAt(int dirFd, const std::string& name, UniqueFd* out);

}  // namespace trx
