// Opening a directory below an open one by a relative path, the way the engine re-finds its
// own copies: one component at a time and never through a symlink, so that a link planted in
// the path since the copy is not gone through.
//
// Thread contract: re-entrant; fs is thread-safe.
#pragma once

#include <string_view>

#include "engine/file_sys.h"

namespace trx {

// Opens the directory relDirs names below root ("a/b", empty parts skipped; empty: root
// itself, opened again as a handle of the caller's own). False with *err when root is not open
// (not found) or a component cannot be opened as a directory without following a link; *out
// is then left unchanged.
[[nodiscard]] bool OpenDirBelow(FileSys* fs, const DirHandle& root, std::string_view relDirs,
                                DirHandle* out, SysErr* err);

}  // namespace trx
