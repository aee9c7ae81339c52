/*
 * Pure string work on paths: joining a directory and a name, lexical resolution to an absolute
 * form and finding a parent, converting UTF-16 paths to and from the long-path prefix forms, and
 * splitting the executable's path. Only FullPath asks the system, through CurrentDir and RealPath;
 * GetParentDir builds on the last-component offset FullPath reports. The UTF-16 functions move the
 * path body before writing a prefix, so src and dest can be one buffer. ExeDir and ExeName compute
 * their strings once from ExePath and keep them in function statics.
 */
#include "foundation/path_util.h"

#include <cstring>

#include "foundation/text_conv.h"

namespace trx {
namespace {

constexpr size_t kLongPathUnits = 32767;  // longest prefixed path, without terminator
constexpr char16_t kLongPrefix[] = u"\\\\?\\";
constexpr char16_t kUncPrefix[] = u"\\\\?\\UNC";
constexpr size_t kLongPrefixLen = 4;
constexpr size_t kUncPrefixLen = 7;

// The check stops at the first mismatch, so a terminator before the fourth unit ends it.
bool HasLongPrefix(const char16_t* path) {
  return path[0] == u'\\' && path[1] == u'\\' && path[2] == u'?' && path[3] == u'\\';
}

// Drops the last component of an absolute path without trailing "/" ("/" stays "/").
void PopComponent(std::string* path) {
  // Example: "/a/b" finds the slash at 2 and becomes "/a"; "/a" finds it at 0 and becomes "/".
  size_t slash = path->rfind('/');
  path->resize(slash == 0 || slash == std::string::npos ? 1 : slash);
}

// Copies text into out (size bytes), or "" when it does not fit.
void CopyOrEmpty(const std::string& text, char* out, int size) {
  if (size < 1) return;
  if (text.size() + 1 > static_cast<size_t>(size)) {
    out[0] = 0;
    return;
  }
  memcpy(out, text.c_str(), text.size() + 1);
}

}  // namespace

int MakePath(char* dest, const char* dir, const char* name, int max) {
  if (max < 1) return -1;
  size_t room = static_cast<size_t>(max) - 1;
  size_t dirLen;
  if (dir != nullptr) {
    dirLen = strlen(dir);
    if (dirLen > room) {
      dest[0] = 0;
      return -1;
    }
    // memmove, since dir may lie inside dest.
    memmove(dest, dir, dirLen + 1);
  } else {
    dirLen = strlen(dest);
  }
  // An empty directory gets no "/", so "" and "x" join as "x".
  bool addSlash = dirLen > 0 && dest[dirLen - 1] != '/';
  size_t nameLen = strlen(name);
  // Example: "/tmp", "x", max 7: room 6, total 4 + 1 + 1 = 6 fits, giving "/tmp/x" and returning
  // 6.
  size_t total = dirLen + (addSlash ? 1 : 0) + nameLen;
  if (total > room) return -1;  // a cut path would name another file
  if (addSlash) dest[dirLen++] = '/';
  memcpy(dest + dirLen, name, nameLen + 1);
  return static_cast<int>(total);
}

std::string MakePath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

bool FullPath(std::string_view path, std::string* out, size_t* lastComponent) {
  if (path.empty()) return false;
  std::string result;
  if (path[0] != '/') {
    if (!CurrentDir(&result)) return false;
    // The working directory loses a trailing "/" so components join with exactly one; the root
    // stays "/".
    if (result.size() > 1 && result.back() == '/') result.pop_back();
  } else {
    result = "/";
  }

  for (size_t pos = 0; pos < path.size();) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    // Skipping empty parts collapses "//" and drops the part after a trailing "/".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The kernel resolves ".." from where the prefix really is (a symlink's target).
      if (result.size() > 1) {
        std::string real;
        // Example: "/a/link/.." with link pointing to /x/y becomes "/x"; when the prefix does not
        // exist RealPath fails and the pop is lexical.
        if (RealPath(result, &real)) result = std::move(real);
      }
      PopComponent(&result);
      continue;
    }
    // The root already ends with "/", which would otherwise give "//a".
    if (result.back() != '/') result.push_back('/');
    result.append(part);
  }

  // Example: "/a/./b/../c/" yields "/a/c/".
  if (path.back() == '/' && result.back() != '/') result.push_back('/');
  if (lastComponent != nullptr) {
    *lastComponent = result.back() == '/' ? result.size() : result.rfind('/') + 1;
  }
  *out = std::move(result);
  return true;
}

bool GetParentDir(const char* path, char* out, int size) {
  if (size < 1) return false;
  if (path == nullptr) {
    out[0] = 0;
    return false;
  }
  std::string input(path);  // out may be path itself
  std::string full;
  size_t last = 0;
  if (!FullPath(input, &full, &last) || last == full.size()) {
    CopyOrEmpty(input, out, size);
    return false;
  }
  // Example: "/a/b" has last 3 and becomes "/a"; "/x" has last 1 and stays "/".
  full.resize(last > 1 ? last - 1 : last);  // the root keeps its "/"
  if (full.size() + 1 > static_cast<size_t>(size)) {
    CopyOrEmpty(input, out, size);
    return false;
  }
  memcpy(out, full.c_str(), full.size() + 1);
  return true;
}

int ToLongPath(const char16_t* src, char16_t* dest) {
  size_t len = U16Length(src);
  if (len >= kLongPrefixLen && HasLongPrefix(src)) {
    size_t n = Utf16CutLength(src, len, kLongPathUnits);
    memmove(dest, src, n * sizeof(char16_t));
    dest[n] = 0;
    return 0;
  }
  // Example: "\\server\share" loses its first "\" and becomes "\\?\UNC\server\share", returning 7.
  if (len > 0 && src[0] == u'\\') {
    size_t n = Utf16CutLength(src + 1, len - 1, kLongPathUnits - kUncPrefixLen);
    memmove(dest + kUncPrefixLen, src + 1, n * sizeof(char16_t));  // before the prefix: may overlap
    memcpy(dest, kUncPrefix, kUncPrefixLen * sizeof(char16_t));
    dest[kUncPrefixLen + n] = 0;
    return static_cast<int>(kUncPrefixLen);
  }
  // Example: "C:\x" becomes "\\?\C:\x", returning 4.
  size_t n = Utf16CutLength(src, len, kLongPathUnits - kLongPrefixLen);
  memmove(dest + kLongPrefixLen, src, n * sizeof(char16_t));
  memcpy(dest, kLongPrefix, kLongPrefixLen * sizeof(char16_t));
  dest[kLongPrefixLen + n] = 0;
  return static_cast<int>(kLongPrefixLen);
}

int FromLongPath(const char16_t* src, char16_t* dest) {
  size_t len = U16Length(src);
  if (len < kLongPrefixLen || !HasLongPrefix(src)) {
    memmove(dest, src, (len + 1) * sizeof(char16_t));
    return 0;
  }
  // Example: "\\?\C:\x" has ":" at unit 5 and becomes "C:\x"; "\\?\UNC\srv" has "N" there and
  // becomes "\\srv". A terminator at unit 5 is not ":", so it takes the UNC branch.
  if (len > kLongPrefixLen && src[kLongPrefixLen + 1] != u':') {
    // UNC: "\\?\UNC\server" -> "\\server". A text shorter than the UNC prefix has nothing after it.
    size_t skip = len < kUncPrefixLen ? len : kUncPrefixLen;
    size_t rest = len - skip;
    // The body moves before dest[0] is written; src + skip is never before dest + 1, so a shared
    // buffer keeps its text.
    memmove(dest + 1, src + skip, rest * sizeof(char16_t));
    dest[0] = u'\\';
    dest[1 + rest] = 0;
    return static_cast<int>(kUncPrefixLen);
  }
  size_t rest = len - kLongPrefixLen;
  memmove(dest, src + kLongPrefixLen, rest * sizeof(char16_t));
  dest[rest] = 0;
  return static_cast<int>(kLongPrefixLen);
}

void SlashPath(char16_t* path) {
  // The loop stops at the terminator or after 260 units, whichever comes first.
  for (int i = 0; i < 260 && path[i] != 0; ++i) {
    if (path[i] == u'\\') path[i] = u'/';
  }
}

const std::string& ExeDir() {
  static const std::string dir = [] {
    const std::string& exe = ExePath();
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return std::string();
    // Example: "/usr/bin/tool" gives "/usr/bin"; "/tool" gives "/".
    return exe.substr(0, slash == 0 ? 1 : slash);
  }();
  return dir;
}

const std::string& ExeName() {
  static const std::string name = [] {
    const std::string& exe = ExePath();
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? exe : exe.substr(slash + 1);
  }();
  return name;
}

}  // namespace trx
