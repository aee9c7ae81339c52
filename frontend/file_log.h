// The per-file log of one run: opened when the engine starts, holding the run's
// header, the engine's per-file lines and the footer.
#pragma once

#include <string>
#include <string_view>

#include "foundation/str_util.h"
#include "foundation/sys_err.h"
#include "foundation/unique_fd.h"

namespace trx {

class FileLog {
 public:
  FileLog() = default;
  ~FileLog() { Close(); }
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

  // Opens the log of a run started at start. mode 1: a new file
  // "<userDir>/Log/YYYYMMDD-hhmmss-i.log" with the first free i below 100;
  // mode 2: *name, a name without "/" placed in "<userDir>/Log/", appended to
  // when it exists; a name with "/" is a path used as given. The "Log"
  // directory is created (one level, mode 0700). Everything in the user
  // directory is reached relative to userDirFd (the open userDir; -1: none to
  // use), and no file or directory is opened through a symbolic link at its
  // last component. *name receives the path used. Returns false when no file
  // could be opened (the reason goes to the trace).
  bool Open(int mode, int userDirFd, const std::string& userDir, const LocalTime& start,
            std::string* name);
  bool IsOpen() const { return fd.Valid(); }
  // Appends text; nothing when closed. Failed writes are ignored.
  void Append(std::string_view text);
  void Close();

 private:
  SysErr OpenIn(int mode, int userDirFd, const std::string& userDir, const LocalTime& start,
                std::string* name);
  UniqueFd fd;
};

}  // namespace trx
