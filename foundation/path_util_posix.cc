// The path functions that ask the system: the working directory, link resolution, the
// executable's own path, directories and temporary names.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "foundation/path_util.h"
#include "foundation/random_bytes.h"
#include "foundation/sys_file.h"

namespace trx {
namespace {

std::string ReadExePath() {
  std::string path(256, '\0');
  for (;;) {
    // readlink writes no terminator and returns the buffer size when it cuts, so only a shorter
    // result proves the whole path was read.
    ssize_t got = readlink("/proc/self/exe", path.data(), path.size());
    if (got < 0) return std::string();
    if (static_cast<size_t>(got) < path.size()) {
      path.resize(static_cast<size_t>(got));
      return path;
    }
    path.resize(path.size() * 2);  // possibly cut: try again with more room
  }
}

}  // namespace

bool CurrentDir(std::string* out) {
  // getcwd with a null buffer allocates one; the unique_ptr frees it.
  std::unique_ptr<char, decltype(&free)> cwd(getcwd(nullptr, 0), &free);
  if (!cwd || cwd.get()[0] != '/') return false;  // glibc reports an unreachable cwd as ENOENT
  *out = cwd.get();
  return true;
}

bool RealPath(const std::string& path, std::string* out) {
  std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
  if (!real) return false;
  *out = real.get();
  return true;
}

bool CreateDir(const char* path) {
  if (mkdir(path, 0777) == 0) return true;
  if (errno != EEXIST) return false;
  // Something exists there: only a directory (or a link to one) counts as made.
  struct stat st;
  // stat follows links, so a link to a directory counts as made.
  if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return true;
  // stat may have changed errno; CreateDirTree reads it.
  errno = EEXIST;
  return false;
}

bool CreateDirTree(const char* path) {
  if (CreateDir(path)) return true;
  // Only ENOENT means a parent is missing; other errors end the attempt.
  if (errno != ENOENT) return false;
  std::string parent(path);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return false;  // a relative name whose cwd is gone
  std::string self = parent;
  parent.resize(slash == 0 ? 1 : slash);
  // The root is its own parent, which would otherwise recurse without end.
  if (parent.empty() || parent == self) return false;
  if (!CreateDirTree(parent.c_str())) return false;
  return CreateDir(path);
}

const std::string& ExePath() {
  static const std::string path = ReadExePath();
  return path;
}

bool MakeTempDir(std::string* out) {
  const char* env = getenv("TMPDIR");
  // A relative TMPDIR is ignored.
  std::string base = env != nullptr && env[0] == '/' ? env : "/tmp";
  if (base.back() != '/') base.push_back('/');
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    snprintf(name, sizeof(name), "tx-%llx", static_cast<unsigned long long>(RandomU64()));
    std::string dir = base + name;
    // EEXIST leads to a fresh name; any other error ends the search.
    if (mkdir(dir.c_str(), 0700) == 0) {
      *out = dir + "/";
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool ProbeWritable(const char* dir) {
  char name[32];
  snprintf(name, sizeof(name), "wexa-%llx", static_cast<unsigned long long>(RandomU64()));
  std::string path = MakePath(dir, name);
  UniqueFd fd;
  // Exclusive creation never opens or overwrites a file already there.
  if (OpenFile(path, kOpenWrite | kOpenCreate | kOpenExclusive, &fd, 0600).Failed()) return false;
  fd.Reset();
  for (int attempt = 0; attempt < 10; ++attempt) {
    // ENOENT counts as removed; the result reports only that creation succeeded.
    if (unlink(path.c_str()) == 0 || errno == ENOENT) break;
    timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace trx
