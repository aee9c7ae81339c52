/*
 * POSIX implementations of the sys_files.h readers, built on stat, realpath and a
 * descriptor-opened DIR stream. The two deleters let unique_ptr release the DIR and the realpath
 * buffer on every return path.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "drives/sys_files.h"
#include "foundation/sys_file.h"

namespace trx {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};

}  // namespace

bool ReadFirstLine(const std::string& path, std::string* out) {
  if (!ReadWholeFile(path, 1u << 16, out).Ok()) return false;
  size_t end = out->find('\n');
  if (end != std::string::npos) out->resize(end);
  return true;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool ResolvePath(const std::string& path, std::string* out) {
  // With a null buffer, realpath allocates the result with malloc, which is why FreeDeleter calls
  // free.
  std::unique_ptr<char, FreeDeleter> resolved(realpath(path.c_str(), nullptr));
  if (!resolved) return false;
  out->assign(resolved.get());
  return true;
}

bool ListDirNames(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  UniqueFd fd;
  if (OpenFile(path, kOpenRead | kOpenDirectory, &fd).Failed()) return false;
  std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd.Get()));
  // If fdopendir fails, fd still owns the descriptor and closes it.
  if (!dir) return false;
  fd.Release();  // the stream owns it now
  while (dirent* entry = readdir(dir.get())) {
    std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    out->push_back(std::move(name));
  }
  // readdir's order is arbitrary; sorting makes the listing stable.
  std::sort(out->begin(), out->end());
  return true;
}

}  // namespace trx
