#pragma once

#include <string>
#include <vector>

namespace trx {

// Small readers for kernel-provided text files (procfs, sysfs) and their
// directories.  Paths are raw bytes; interrupted calls are retried.

// Reads the first line of a small file, without its line end.  Returns false
// when the file cannot be read.
[[nodiscard]] bool ReadFirstLine(const std::string& path, std::string* out);

// True when something exists at path (a dangling symlink does not count).
bool PathExists(const std::string& path);

// Resolves every symlink of path.  Returns false when a component is missing.
[[nodiscard]] bool ResolvePath(const std::string& path, std::string* out);

// Names of the entries of a directory, without "." and "..", sorted.
// Returns false when the directory cannot be opened.
[[nodiscard]] bool ListDirNames(const std::string& path, std::vector<std::string>* out);

}  // namespace trx
