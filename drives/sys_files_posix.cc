#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "drives/sys_files.h"

namespace trx {
namespace {

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

}  // namespace

bool ReadWholeFile(const std::string& path, std::string* out, size_t maxBytes) {
  out->clear();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  FdGuard guard(fd);
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > maxBytes) return false;
    out->append(chunk, static_cast<size_t>(n));
  }
}

bool ReadFirstLine(const std::string& path, std::string* out) {
  if (!ReadWholeFile(path, out, 1u << 16)) return false;
  size_t end = out->find('\n');
  if (end != std::string::npos) out->resize(end);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool ResolvePath(const std::string& path, std::string* out) {
  std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
  if (!resolved) return false;
  out->assign(resolved.get());
  return true;
}

bool ListDirNames(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return false;
  }
  while (dirent* entry = readdir(dir.get())) {
    std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    out->push_back(std::move(name));
  }
  std::sort(out->begin(), out->end());
  return true;
}

}  // namespace trx
