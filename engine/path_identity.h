// Finding files by identity rather than by spelling: the engine decides "identical" and
// "inside" by (device, inode) of the real directories, so that a symlink, a bind mount or an
// odd spelling of a path cannot hide that two paths are one place.
//
// Thread contract: re-entrant; FileSys is thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/file_sys.h"

namespace trx {

// Metadata of path (absolute, or relative to the working directory). Symlinks on the way are
// followed; the last component's link is followed only with followLast. False with *err when
// the path cannot be examined.
[[nodiscard]] bool StatPath(FileSys* fs, const std::string& path, bool followLast, EntryInfo* out,
                            SysErr* err);

// Opens the directory path names (following symlinks) or, when it does not exist, its nearest
// existing ancestor directory. *openedLen receives the length of the prefix of path that was
// opened (0 when only the root or the working directory could be). False with *err only when
// the walk meets an error other than "not found" (no permission, for instance).
[[nodiscard]] bool OpenNearestDir(FileSys* fs, const std::string& path, DirHandle* out,
                                  size_t* openedLen, SysErr* err);

// The identities of dir and of every directory above it up to the root of the process's tree,
// nearest first, following ".." as the system does (so a symlinked or bind-mounted path reports
// where it really is). False with *err when a level cannot be opened or examined; *out then
// holds the levels found so far.
[[nodiscard]] bool AncestorIds(FileSys* fs, const DirHandle& dir, std::vector<FileId>* out,
                               SysErr* err);

// The identity of the root directory "/". False with *err when it cannot be examined.
[[nodiscard]] bool RootDirId(FileSys* fs, FileId* out, SysErr* err);

}  // namespace trx
