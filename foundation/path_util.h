// Path joining and resolution, directory creation, the long-path prefix forms of the Windows
// layer, the program's own location and temporary directories.
//
// Paths are raw byte strings: never validated, normalised or re-encoded. "/" is the separator;
// "\" is an ordinary name byte (except in the UTF-16 long-path functions, which keep the Windows
// forms as pure string operations).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace trx {

// Joins dir and name into dest (dir == nullptr: dest already holds the directory), adding "/"
// unless the directory is empty or already ends with "/"; an empty name leaves the directory with
// its trailing "/". A path is never cut: returns the length of the joined path, or -1 when it
// would not fit in max - 1 bytes (dest then holds the directory as given, or "" when even that
// does not fit; nothing is written when max < 1).
int MakePath(char* dest, const char* dir, const char* name, int max);
std::string MakePath(std::string_view dir, std::string_view name);

// Lexical absolute path: a relative path is put behind the current directory; "." and empty
// components are dropped; a trailing "/" is kept (it means "into"); existence is never required.
// ".." is resolved against the real path of the prefix before it when that prefix exists (as the
// kernel would), lexically otherwise; the whole path is never resolved, so a symlink keeps its own
// name. Returns false for an empty path or when the current directory cannot be read.
// *lastComponent (when not nullptr) receives the offset of the last component, or out->size()
// when the path ends with "/" or is the root (there is no last component).
[[nodiscard]] bool FullPath(std::string_view path, std::string* out,
                            size_t* lastComponent = nullptr);

// Writes the parent of the absolute form of path into out (size bytes): "/a/b" -> "/a",
// "/x" -> "/". Returns false, with out holding path unchanged (or "" when it does not fit), when
// the path cannot be resolved, has no last component (ends with "/") or the parent does not fit.
[[nodiscard]] bool GetParentDir(const char* path, char* out, int size);

// The absolute working directory; false when it cannot be had (removed or out of reach).
[[nodiscard]] bool CurrentDir(std::string* out);
// path with every symbolic link and "."/".." resolved; false when a component is missing.
[[nodiscard]] bool RealPath(const std::string& path, std::string* out);

// Makes the directory (mode 0777 less the umask). True when it was made or a directory (or a
// symlink to one) already exists there; false otherwise (errno tells why).
bool CreateDir(const char* path);
// CreateDir, or else makes the missing parents first and then the directory. True on success.
bool CreateDirTree(const char* path);

// Long-path prefix forms of the Windows layer, as pure UTF-16 string functions. src and dest may
// be the same buffer; dest must hold 32768 units.
// ToLongPath: a path already beginning "\\?\" is copied unchanged (returns 0); a path beginning
// "\" (the "\\server" form) becomes "\\?\UNC" + the path without its first "\" (returns 7, at
// most 32760 units of the rest copied); any other path becomes "\\?\" + path (returns 4, at most
// 32763 units of the rest copied). A cut never ends in a high surrogate.
int ToLongPath(const char16_t* src, char16_t* dest);
// FromLongPath: a path without "\\?\" is copied unchanged (returns 0). When the unit after the
// prefix exists and the next is not ":", the path is taken as UNC: "\" + everything after the
// first 7 units (returns 7); otherwise everything after the first 4 units (returns 4).
int FromLongPath(const char16_t* src, char16_t* dest);
// Replaces "\" by "/" in place within the first 260 units.
void SlashPath(char16_t* path);

// The executable's path (from /proc/self/exe), its directory (without trailing "/") and its file
// name. Computed once on first use; thread-safe. Empty strings when the link cannot be read.
const std::string& ExePath();
const std::string& ExeDir();
const std::string& ExeName();

// Makes a new private directory (mode 0700) named "tx-<64 random bits in hex>" inside $TMPDIR when
// that is an absolute path, else inside /tmp. Retries up to 100 names that exist already.
// Returns true with *out = its path ending in "/"; false on any other failure.
[[nodiscard]] bool MakeTempDir(std::string* out);

// True when a file "wexa-<random hex>" can be created in dir; the file is removed again (the
// removal is retried up to 10 times at 200 ms intervals).
bool ProbeWritable(const char* dir);

}  // namespace trx
