#include "engine/path_identity.h"

namespace trx {
namespace {

// Deeper than any real tree; stops a walk that never reaches the root (a broken file system).
constexpr int kMaxAncestors = 8192;

}  // namespace

bool StatPath(FileSys* fs, const std::string& path, bool followLast, EntryInfo* out, SysErr* err) {
  return fs->StatAt(DirHandle::Cwd(), path, followLast, out, err);
}

bool OpenNearestDir(FileSys* fs, const std::string& path, DirHandle* out, size_t* openedLen,
                    SysErr* err) {
  std::string cur = path;
  while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
  for (;;) {
    SysErr openErr;
    std::string name = cur.empty() ? std::string(".") : cur;
    if (fs->OpenDir(DirHandle::Cwd(), name, true, out, &openErr)) {
      *openedLen = cur == "/" ? 0 : cur.size();
      return true;
    }
    // "Not found" covers a missing component and a file where a directory was expected:
    // either way the directory does not exist yet and its parent holds the answer.
    if (openErr.cls != ErrClass::kNotFound || cur.empty() || cur == "/") {
      if (err != nullptr) *err = openErr;
      return false;
    }
    size_t slash = cur.rfind('/');
    if (slash == std::string::npos) {
      cur.clear();
    } else {
      cur.resize(slash == 0 ? 1 : slash);
    }
  }
}

bool AncestorIds(FileSys* fs, const DirHandle& dir, std::vector<FileId>* out, SysErr* err) {
  out->clear();
  EntryInfo info;
  if (!fs->StatHandle(dir, &info, err)) return false;
  out->push_back(info.id);
  // Each level is examined as "../.." relative to a directory handle, which needs only search
  // permission on the way up. Every kRebaseDepth levels the walk moves its handle up, so the
  // relative name stays short however deep the tree is.
  constexpr int kRebaseDepth = 256;
  DirHandle base;
  const DirHandle* from = &dir;
  std::string up;
  for (int depth = 0; depth < kMaxAncestors; ++depth) {
    if (depth > 0 && depth % kRebaseDepth == 0) {
      DirHandle next;
      if (!fs->OpenDir(*from, up, true, &next, err)) return false;
      base = std::move(next);
      from = &base;
      up.clear();
    }
    up += up.empty() ? ".." : "/..";
    if (!fs->StatAt(*from, up, true, &info, err)) return false;
    // The root is its own parent.
    if (info.id == out->back()) return true;
    out->push_back(info.id);
  }
  return true;
}

bool RootDirId(FileSys* fs, FileId* out, SysErr* err) {
  EntryInfo info;
  if (!StatPath(fs, "/", true, &info, err)) return false;
  *out = info.id;
  return true;
}

}  // namespace trx
