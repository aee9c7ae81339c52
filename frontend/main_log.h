// The main log: one file shared by every run and every process of the program.
// Each block (a run, a failed start, an error report) is appended while the log
// lock is held, so blocks of several processes never interleave.
#pragma once

#include <string>
#include <string_view>

#include "foundation/sys_err.h"
#include "foundation/unique_fd.h"

namespace trx {

class MainLog {
 public:
  MainLog() = default;
  ~MainLog() { Close(); }
  MainLog(const MainLog&) = delete;
  MainLog& operator=(const MainLog&) = delete;

  // Opens path (used as given) for appending (created with mode 0600 when
  // missing, never through a symbolic link) and takes the log lock, waiting
  // without time-out. Returns false when the file cannot be opened (the reason
  // goes to the trace); the lock is then not held and later appends are lost.
  bool Open(const std::string& path);
  // The same for name inside the open directory dirFd (false when dirFd < 0).
  bool OpenAt(int dirFd, const std::string& name);
  // Releases the lock and closes the file; nothing when not open.
  void Close();
  bool IsOpen() const { return fd.Valid(); }
  // Appends text at the end of the file. Fails silently when the log is closed
  // or the write fails: every writer relies on this.
  void Append(std::string_view text);

 private:
  bool TakeOpened(UniqueFd opened, SysErr err, const std::string& name);
  UniqueFd fd;
};

}  // namespace trx
