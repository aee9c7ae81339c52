// Building test trees (files with given content, size, times and modes; directories, symlinks,
// fifos) and listing trees with their metadata, so that tests can compare a source and its copy
// as text, line by line. Paths are byte strings passed to the system unchanged. Build failures
// are reported to GoogleTest (ADD_FAILURE) and return false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trx::test {

// Not set: the value the system gives.
constexpr int64_t kUnsetTime = INT64_MIN;

struct FileSpec {
  std::string content;  // written as given
  int64_t size = -1;    // >= 0: the file gets exactly this size; bytes past content are
                        // PatternBytes (dense) or a hole (sparse)
  bool sparse = false;  // with size: extend with a hole instead of pattern bytes
  uint32_t mode = 0644;
  int64_t mtimeNs = kUnsetTime;  // nanoseconds since 1970 (negative before)
  int64_t atimeNs = kUnsetTime;
};

// Deterministic, non-repeating-looking bytes: byte i of stream seed.
std::string PatternBytes(size_t size, uint32_t seed = 1);

[[nodiscard]] bool WriteTestFile(const std::string& path, const FileSpec& def);
[[nodiscard]] bool WriteTestFile(const std::string& path, std::string_view content);
[[nodiscard]] bool MakeTestDir(const std::string& path, uint32_t mode = 0755);
// Makes path and its missing parents.
[[nodiscard]] bool MakeTestDirs(const std::string& path);
[[nodiscard]] bool MakeTestSymlink(const std::string& path, const std::string& target);
[[nodiscard]] bool MakeTestFifo(const std::string& path, uint32_t mode = 0644);
// Below the existing directory root: depth nested directories named name, and at the bottom
// the file leaf with content. Made relative to descriptors, so the chain may go past PATH_MAX.
[[nodiscard]] bool MakeDeepTree(const std::string& root, const std::string& name, int depth,
                                const std::string& leaf, std::string_view content);
// Sets times of path itself (not a link's target); kUnsetTime leaves one unchanged.
[[nodiscard]] bool SetTestTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs);
// The whole content of a file; empty (and a failure) when it cannot be read.
std::string ReadTestFile(const std::string& path);

// One entry of a listed tree.
struct TreeEntry {
  std::string path;   // relative to the listed root, "/"-separated, no leading "/"
  char type = '?';    // f d l p s c b
  uint32_t mode = 0;  // permission bits (07777)
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;  // regular files only
  int64_t mtimeNs = 0;
  int64_t atimeNs = 0;
  uint64_t links = 0;
  std::string target;               // symlink target
  uint64_t contentHash = 0;         // FNV-1a 64 of the file's bytes
  std::vector<std::string> xattrs;  // "name=hex(value)", sorted
};

struct ListOptions {
  bool owner = true;
  bool mtime = true;
  bool atime = false;
  bool links = false;
  bool content = true;
  bool xattrs = false;    // every attribute the process may list (ACLs show as system.*)
  bool dirTimes = false;  // directory times too (they change while a tree is filled)
};

// Lists root recursively (depth-first, names sorted bytewise), never following links; root
// itself is not listed. Works below PATH_MAX depth limits (descriptor-relative).
std::vector<TreeEntry> ListTree(const std::string& root, const ListOptions& opts = ListOptions());

// One line per entry with the fields opts selects, for EXPECT_EQ between two trees.
std::string FormatTree(const std::vector<TreeEntry>& entries,
                       const ListOptions& opts = ListOptions());

// FormatTree(ListTree(root, opts), opts).
std::string TreeText(const std::string& root, const ListOptions& opts = ListOptions());

}  // namespace trx::test
