/*
 * Open closes any earlier file, returns false at once for mode 0 and otherwise lets OpenIn choose
 * the file. On failure the reason is traced and the log stays closed.
 */
#include "frontend/file_log.h"

#include <cerrno>

#include "foundation/sys_file.h"
#include "foundation/trace.h"
#include "frontend/log_open.h"
#include "frontend/log_text.h"

namespace trx {
namespace {

constexpr int kMaxAutoNames = 100;

}  // namespace

bool FileLog::Open(int mode, int userDirFd, const std::string& userDir, const LocalTime& start,
                   std::string* name) {
  Close();
  if (mode == 0) return false;
  SysErr err = OpenIn(mode, userDirFd, userDir, start, name);
  if (err.Failed()) {
    Trace("Per-file log not used (%s %d)\n", SysErrText(err).c_str(), err.code);
    fd.Reset();
  }
  return fd.Valid();
}

SysErr FileLog::OpenIn(int mode, int userDirFd, const std::string& userDir, const LocalTime& start,
                       std::string* name) {
  const std::string dirPath = userDir + "/Log";
  // A mode-2 name containing a slash is opened as given, and *name is left unchanged.
  if (mode == 2 && name->find('/') != std::string::npos) return OpenLogPath(*name, &fd);
  UniqueFd logDir;
  SysErr err = OpenLogDirAt(userDirFd, "Log", &logDir);
  if (err.Failed()) return err;
  if (mode == 2 && !name->empty()) {
    err = OpenLogAt(logDir.Get(), *name, false, &fd);
    *name = dirPath + "/" + *name;
    return err;
  }
  for (int i = 0; i < kMaxAutoNames; ++i) {
    std::string candidate = AutoFileLogName(start, i);
    err = OpenLogAt(logDir.Get(), candidate, true, &fd);
    if (!err.Failed()) {
      *name = dirPath + "/" + candidate;
      return err;
    }
    // Only a taken name moves on to the next index; any other error ends the search.
    if (err.code != EEXIST) return err;
  }
  return err;  // every name taken: EEXIST
}

void FileLog::Append(std::string_view text) {
  if (fd.Valid()) WriteAll(fd.Get(), text);
}

void FileLog::Close() { fd.Reset(); }

}  // namespace trx
