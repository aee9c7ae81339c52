/*
 * Finds, creates and opens the per-user settings directory on POSIX systems. FindUserDir builds
 * the path from XDG_CONFIG_HOME, then HOME, then the password database. MakeUserDir creates the
 * directory and its parents with mode 0700. OpenUserDir calls MakeUserDir, opens the directory
 * once and, when running as root, checks its owner and mode before giving up the descriptor.
 * IsPlainFileName limits names that are later opened relative to that descriptor.
 */
#include "settings/settings_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace trx {
namespace {

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

// A lone "/" is kept so the root is never emptied; for example, "/home/u//" becomes "/home/u".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The home directory of the password database, or "" when the user has no entry.
std::string PasswdHome() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report, and 16384 bytes is used then.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (int tries = 0; tries < 8; ++tries) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(geteuid(), &entry, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles on each try, so starting from 16384 the
    // eighth try uses 2 MiB; if that still fails, "" is returned.
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A relative pw_dir is treated as no entry, so FindUserDir returns false.
    if (rc != 0 || found == nullptr || !IsAbsolute(found->pw_dir)) return std::string();
    return found->pw_dir;
  }
  return std::string();
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool FindUserDir(std::string* dir) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (IsAbsolute(xdg)) {
    *dir = StripTrailingSlashes(xdg) + "/trx";
    return true;
  }
  const char* home = getenv("HOME");
  std::string base = IsAbsolute(home) ? std::string(home) : PasswdHome();
  if (base.empty()) return false;
  base = StripTrailingSlashes(base);
  *dir = (base == "/" ? std::string() : base) + "/.config/trx";
  return true;
}

bool MakeUserDir(const std::string& dir) {
  if (dir.empty()) return false;
  if (IsDirectory(dir)) return true;
  // Parents first; every directory made here is private, like the user directory itself.
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // EEXIST is also returned when a file or link sits at the path, so the result is checked again
  // here.
  return IsDirectory(dir);
}

UserDirState OpenUserDir(const std::string& dir, UniqueFd* fd) {
  fd->Reset();
  (void)MakeUserDir(dir);  // the open below tells what is there
  UniqueFd opened = OpenDirNoFollow(dir.c_str());
  if (!opened.Valid()) {
    // A link (to a directory or dangling) or another kind of file where the directory should be.
    struct stat st {};
    bool present = lstat(dir.c_str(), &st) == 0;
    // lstat does not follow links, so a symbolic link or any non-directory gives kNotPlainDir; a
    // path that is missing gives kUnavailable.
    return present && !S_ISDIR(st.st_mode) ? UserDirState::kNotPlainDir
                                           : UserDirState::kUnavailable;
  }
  struct stat st {};
  if (fstat(opened.Get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return UserDirState::kUnavailable;
  }
  if (geteuid() == 0 && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    return UserDirState::kUnsafe;
  }
  *fd = std::move(opened);
  return UserDirState::kUsable;
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace trx
