// Where the settings file, the main log and the per-file logs live.
#pragma once

#include <string>
#include <string_view>

namespace trx {

// Finds the user directory: $XDG_CONFIG_HOME/trx when that variable is an absolute path, else
// $HOME/.config/trx when HOME is an absolute path, else <home of the password database>/.config/trx.
// Returns false when no home directory can be found; true with *dir set (no trailing "/").
[[nodiscard]] bool FindUserDir(std::string* dir);

// Makes dir with its missing parents; the last component gets mode 0700. True when it exists as a
// directory afterwards.
[[nodiscard]] bool MakeUserDir(const std::string& dir);

// True when name can name the settings file inside the user directory: not empty, not "." or
// "..", and holding no "/" or "\" (nor NUL).
bool IsPlainFileName(std::string_view name);

}  // namespace trx
