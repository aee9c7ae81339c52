// Opening the log files. A log is never opened through a symbolic link at its last component:
// trx often runs as root, and a link planted where a log goes would make it append to any file.
#pragma once

#include <string>

namespace trx {

// Opens name inside the open directory dirFd for appending, creating it with mode 0600 (createNew:
// only a file that does not exist yet). -1 when it cannot be opened or dirFd is negative.
int OpenLogAt(int dirFd, const std::string& name, bool createNew);
// The same for a path the user gave, used as given (relative to the working directory).
int OpenLogPath(const std::string& path);
// Makes the directory name inside dirFd (mode 0700) when missing and opens it, refusing a link.
// -1 on failure.
int OpenLogDirAt(int dirFd, const std::string& name);

}  // namespace trx
