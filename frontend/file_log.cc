#include "frontend/file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "frontend/log_text.h"
#include "frontend/write_all.h"

namespace trx {
namespace {

constexpr int kMaxAutoNames = 100;

int OpenLogFile(const std::string& path, int extraFlags) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | extraFlags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

bool FileLog::Open(int mode, const std::string& userDir, const LocalTime& start,
                   std::string* name) {
  Close();
  if (mode == 0) return false;
  const std::string dir = userDir + "/Log";
  bool inLogDir = mode == 1 || name->find('/') == std::string::npos;
  if (inLogDir && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (mode == 2 && !name->empty()) {
    if (inLogDir) *name = dir + "/" + *name;
    fd = OpenLogFile(*name, O_APPEND);
    return fd >= 0;
  }
  for (int i = 0; i < kMaxAutoNames; ++i) {
    std::string candidate = dir + "/" + AutoFileLogName(start, i);
    fd = OpenLogFile(candidate, O_EXCL | O_APPEND);
    if (fd >= 0) {
      *name = candidate;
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
