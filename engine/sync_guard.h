// What Sync must never delete as an extra destination entry: a source (when a source lies
// inside the destination tree) or any directory that holds one. Decided by identity
// (device, inode), so that a symlink or a bind mount on the way cannot hide it.
//
// Thread contract: Build on one thread before the walk; Protects from the reader and the
// writer afterwards (read-only).
#pragma once

#include <string>
#include <vector>

#include "engine/file_sys.h"

namespace trx {

class SyncGuard {
 public:
  // Collects the identities of every source in srcList (the paths as given: absolute or
  // relative to the working directory) and of every directory above each one. A source that
  // cannot be examined adds nothing: it cannot be deleted by name either, as nothing exists
  // there.
  void Build(FileSys* fs, const std::vector<std::string>& srcList);

  // True when id is a source or a directory holding one.
  bool Protects(const FileId& id) const;

 private:
  std::vector<FileId> ids;
};

}  // namespace trx
