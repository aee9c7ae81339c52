// The main log: one file shared by every run and every process of the program.
// Each block (a run, a failed start, an error report) is appended while the log
// lock is held, so blocks of several processes never interleave.
#pragma once

#include <string>
#include <string_view>

namespace trx {

class MainLog {
 public:
  MainLog() = default;
  ~MainLog() { Close(); }
  MainLog(const MainLog&) = delete;
  MainLog& operator=(const MainLog&) = delete;

  // Opens path for appending (created with mode 0600 when missing) and takes the
  // log lock, waiting without time-out. Returns false when the file cannot be
  // opened; the lock is then not held and later appends are silently lost.
  bool Open(const std::string& path);
  // Releases the lock and closes the file; nothing when not open.
  void Close();
  bool IsOpen() const { return fd >= 0; }
  // Appends text at the end of the file. Fails silently when the log is closed
  // or the write fails: every writer relies on this.
  void Append(std::string_view text);

 private:
  int fd = -1;
};

}  // namespace trx
