// Forced file operations: delete a file, remove a directory or open a file for writing, and
// when the plain operation is refused for lack of access, try harder in a fixed order chosen by
// the caller's escalation flags (the run's acl_reset value, plus kForceClearAttrs always and
// kForceWaitEmpty for directories).
//
// Every step acts on the entry itself, never through a symlink: a link is never chmodded,
// un-flagged or stripped of its ACL. Permission changes made only to make the retry possible
// (the parent directory's mode, a file's mode when the retry still fails) are put back.
//
// Thread contract: re-entrant; fs is thread-safe. The caller owns dir.
// Error contract: false (or no handle) with *err = the error of the last attempt, so the
// caller's error line names the real refusal.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/file_sys.h"

namespace trx {

// Escalation flags.
inline constexpr uint32_t kForceAclReset = 0x1;      // remove the entry's access ACL and retry
inline constexpr uint32_t kForceGrantAccess = 0x2;   // clear immutable / append-only flags of the
                                                     // entry and its parent, add u+rw(x), retry;
                                                     // needs the capability
inline constexpr uint32_t kForceWaitEmpty = 0x4;     // directories: wait for it to become empty
inline constexpr uint32_t kForceClearAttrs = 0x100;  // u+w on the file / u+wx on the parent, retry

// How often and how far apart a directory removal is retried while it is not empty.
inline constexpr int kWaitEmptyTries = 10;
inline constexpr int kWaitEmptyStepMs = 100;

// Removes the non-directory name in dir (a symlink itself). True when it is gone.
[[nodiscard]] bool ForceDeleteFile(FileSys* fs, const DirHandle& dir, std::string_view name,
                                   uint32_t flags, SysErr* err);

// Removes the empty directory name in dir. With kForceWaitEmpty a directory that is still being
// emptied by another thread is retried for up to about a second. True when it is gone.
[[nodiscard]] bool ForceRemoveDir(FileSys* fs, const DirHandle& dir, std::string_view name,
                                  uint32_t flags, SysErr* err);

// Opens (or creates) the file name in dir as opts say. True with *out open.
[[nodiscard]] bool ForceCreateFile(FileSys* fs, const DirHandle& dir, std::string_view name,
                                   const OpenOpts& opts, uint32_t flags, FileHandle* out,
                                   SysErr* err);

// Renames oldName over newName, both in dir, replacing what newName is (never a directory).
// True when newName is the renamed entry.
[[nodiscard]] bool ForceReplaceEntry(FileSys* fs, const DirHandle& dir, std::string_view oldName,
                                     std::string_view newName, uint32_t flags, SysErr* err);

}  // namespace trx
