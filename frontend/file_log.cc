#include "frontend/file_log.h"

#include <unistd.h>

#include <cerrno>

#include "foundation/unique_fd.h"
#include "frontend/log_open.h"
#include "frontend/log_text.h"
#include "frontend/write_all.h"

namespace trx {
namespace {

constexpr int kMaxAutoNames = 100;

}  // namespace

bool FileLog::Open(int mode, int userDirFd, const std::string& userDir, const LocalTime& start,
                   std::string* name) {
  Close();
  if (mode == 0) return false;
  const std::string dirPath = userDir + "/Log";
  if (mode == 2 && name->find('/') != std::string::npos) {
    fd = OpenLogPath(*name);
    return fd >= 0;
  }
  UniqueFd logDir(OpenLogDirAt(userDirFd, "Log"));
  if (!logDir.Valid()) return false;
  if (mode == 2 && !name->empty()) {
    fd = OpenLogAt(logDir.Get(), *name, false);
    *name = dirPath + "/" + *name;
    return fd >= 0;
  }
  for (int i = 0; i < kMaxAutoNames; ++i) {
    std::string candidate = AutoFileLogName(start, i);
    fd = OpenLogAt(logDir.Get(), candidate, true);
    if (fd >= 0) {
      *name = dirPath + "/" + candidate;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void FileLog::Append(std::string_view text) {
  if (fd >= 0) WriteAll(fd, text);
}

void FileLog::Close() {
  if (fd < 0) return;
  close(fd);
  fd = -1;
}

}  // namespace trx
