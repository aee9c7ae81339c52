#pragma once

#include <string>
#include <vector>

namespace trx {

// Small readers for kernel-provided text files (procfs, sysfs) and their
// directories.  Paths are raw bytes; interrupted calls are retried.

// Reads the whole file; procfs files report size 0, so this reads until end
// of file.  Files larger than maxBytes are refused.  Returns false when the
// file cannot be opened or read, or is too large.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string* out,
                                 size_t maxBytes = 16u << 20);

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
