// Where the settings file, the main log and the per-file logs live.
#pragma once

#include <string>
#include <string_view>

#include "foundation/unique_fd.h"

namespace trx {

// Finds the user directory: $XDG_CONFIG_HOME/trx when that variable is an absolute path, else
// $HOME/.config/trx when HOME is an absolute path, else <home of the password
// database>/.config/trx. Returns false when no home directory can be found; true with *dir set (no
// trailing "/").
[[nodiscard]] bool FindUserDir(std::string* dir);

// Makes dir with its missing parents, each with mode 0700. True when it exists as a directory
// afterwards.
[[nodiscard]] bool MakeUserDir(const std::string& dir);

enum class UserDirState {
  kUsable,
  kUnavailable,  // it could not be made or opened
  kNotPlainDir,  // a symbolic link, or not a directory
  kUnsafe,       // running as root: owned by another user, or writable by group or others
};

// Makes dir (MakeUserDir) and opens it once, without following a symbolic link at its last
// component, into *fd; everything kept in it is then reached relative to *fd. When the effective
// user is root, a directory owned by another user or writable by group or others is refused:
// whoever controls it could plant settings (commands run at the end of a run) or links there.
// *fd stays invalid unless kUsable is returned.
UserDirState OpenUserDir(const std::string& dir, UniqueFd* fd);

// True when name can name the settings file inside the user directory: not empty, not "." or
// "..", and holding no "/" or "\" (nor NUL).
bool IsPlainFileName(std::string_view name);

}  // namespace trx
