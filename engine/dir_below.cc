#include "engine/dir_below.h"

#include <cerrno>
#include <utility>

#include "foundation/sys_err.h"

namespace trx {

bool OpenDirBelow(FileSys* fs, const DirHandle& root, std::string_view relDirs, DirHandle* out,
                  SysErr* err) {
  if (!root.IsOpen()) {
    *err = SysErrFromCode(ENOENT);
    return false;
  }
  DirHandle at;
  // "." opens the root again, so the result is a handle of the caller's own.
  if (!fs->OpenDir(root, ".", false, &at, err)) return false;
  while (!relDirs.empty()) {
    size_t slash = relDirs.find('/');
    std::string_view part = relDirs.substr(0, slash);
    relDirs = slash == std::string_view::npos ? std::string_view() : relDirs.substr(slash + 1);
    if (part.empty()) continue;
    DirHandle next;
    if (!fs->OpenDir(at, part, false, &next, err)) return false;
    at = std::move(next);
  }
  *out = std::move(at);
  return true;
}

}  // namespace trx
