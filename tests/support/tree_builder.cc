// Test trees: building with plain system calls and listing relative to directory descriptors.
#include "tests/support/tree_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace trx::test {

namespace {

// It always returns false so callers can write "return ok || Fail(...)"; errno is read as it is
// now, so it must be called right after the call that failed.
bool Fail(const std::string& what, const std::string& path) {
  ADD_FAILURE() << what << " " << path << ": " << strerror(errno);
  return false;
}

// Closes the descriptor it holds.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : descriptor(fd) {}
  ~ScopedFd() { Reset(-1); }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int Get() const { return descriptor; }
  // The old descriptor is closed before the new one is taken; -1 means nothing is held.
  void Reset(int fd) {
    if (descriptor >= 0) close(descriptor);
    descriptor = fd;
  }

 private:
  int descriptor;
};

// pwrite writes at explicit offsets and the loop continues after short writes; a write of 0 bytes
// counts as failure so the loop cannot spin forever.
bool WriteAll(int fd, const char* data, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, data, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// C++ division truncates toward zero, so negative values are moved down to a non-negative tv_nsec:
// -1 ns gives tv_sec -1 and tv_nsec 999999999; kUnsetTime becomes UTIME_OMIT, which leaves that
// time unchanged.
struct timespec ToTimespec(int64_t ns) {
  struct timespec ts {};
  if (ns == kUnsetTime) {
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  ts.tv_sec = sec;
  ts.tv_nsec = rem;
  return ts;
}

int64_t NsOf(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The state h is passed back in for each chunk, so hashing a file in 64 KiB reads gives the same
// result as one pass over all its bytes.
uint64_t Fnv1a(uint64_t h, const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

char TypeChar(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return 'f';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    default: return '?';
  }
}

// Two lowercase digits per byte, high nibble first: 0xA5 gives "a5".
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The l-variants act on the final path component itself, never on a symlink's target; the names
// come as a NUL-separated list; a value larger than the buffer makes lgetxattr fail, and that
// attribute is left out.
std::vector<std::string> XattrsOf(const std::string& procPath) {
  std::vector<std::string> out;
  char names[65536];
  ssize_t n = llistxattr(procPath.c_str(), names, sizeof names);
  for (ssize_t pos = 0; n > 0 && pos < n;) {
    std::string name(names + pos);
    pos += static_cast<ssize_t>(name.size()) + 1;
    char value[65536];
    ssize_t v = lgetxattr(procPath.c_str(), name.c_str(), value, sizeof value);
    if (v < 0) continue;
    out.push_back(name + "=" + Hex(std::string_view(value, static_cast<size_t>(v))));
  }
  // Sorting makes the result independent of the order the file system lists attributes in.
  std::sort(out.begin(), out.end());
  return out;
}

void ListInto(int dirFd, const std::string& prefix, const ListOptions& opts,
              std::vector<TreeEntry>* out) {
  DIR* dir = fdopendir(dup(dirFd));
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list " << (prefix.empty() ? "." : prefix);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    names.emplace_back(d->d_name);
  }
  closedir(dir);
  // std::string compares as unsigned char, so the order is bytewise and the same on every file
  // system.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    TreeEntry e;
    e.path = prefix.empty() ? name : prefix + "/" + name;
    e.type = TypeChar(st.st_mode);
    // Setuid, setgid and sticky bits are kept along with the permission bits.
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.mtimeNs = NsOf(st.st_mtim);
    e.atimeNs = NsOf(st.st_atim);
    e.links = st.st_nlink;
    if (opts.xattrs) {
      e.xattrs = XattrsOf("/proc/self/fd/" + std::to_string(dirFd) + "/" + name);
    }
    if (e.type == 'l') {
      char buf[4096];
      ssize_t n = readlinkat(dirFd, name.c_str(), buf, sizeof buf);
      if (n >= 0) e.target.assign(buf, static_cast<size_t>(n));
    } else if (e.type == 'f') {
      e.size = st.st_size;
      if (opts.content) {
        // When open fails, the hash stays at the empty-input value; a read error ends the loop,
        // and the hash covers only the bytes already read.
        int fd = openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // The FNV-1a 64 offset basis.
        uint64_t h = 0xcbf29ce484222325ull;
        char buf[65536];
        ssize_t n = 0;
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
          h = Fnv1a(h, buf, static_cast<size_t>(n));
        if (fd >= 0) close(fd);
        e.contentHash = h;
      }
    }
    out->push_back(std::move(e));
    // The entry is pushed before its children are listed, so each directory comes directly before
    // its contents; e was moved from, so back() is read instead.
    if (out->back().type == 'd') {
      int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        ADD_FAILURE() << "cannot open " << out->back().path;
        continue;
      }
      // A copy is taken because the recursive push_backs may reallocate out, which would leave a
      // reference to back().path dangling.
      std::string path = out->back().path;
      ListInto(sub, path, opts, out);
      close(sub);
    }
  }
}

}  // namespace

std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  // The +1 keeps x from being 0 for seed 0, because xorshift would stay at zero forever; each byte
  // depends only on earlier steps, so a shorter result is a prefix of a longer one with the same
  // seed.
  uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (size_t i = 0; i < size; ++i) {
    // xorshift64: cheap and without short periods, so shifted copies differ.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

bool WriteTestFile(const std::string& path, const FileSpec& def) {
  // The file starts as 0600, and the final mode comes from fchmod, which the umask does not
  // affect; O_TRUNC replaces an existing file, and O_NOFOLLOW refuses a symlink at path.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("create", path);
  bool ok = WriteAll(fd, def.content.data(), def.content.size(), 0);
  // With content "ab" and size 5, three pattern bytes (seed 7) are written at offset 2, or a
  // sparse file is just extended to 5; a size below the content length cuts the content: "abcd"
  // with size 2 leaves "ab".
  if (ok && def.size >= 0 && static_cast<size_t>(def.size) > def.content.size()) {
    if (def.sparse) {
      ok = ftruncate(fd, def.size) == 0;
    } else {
      size_t rest = static_cast<size_t>(def.size) - def.content.size();
      std::string fill = PatternBytes(rest, 7);
      ok = WriteAll(fd, fill.data(), fill.size(), static_cast<off_t>(def.content.size()));
    }
  } else if (ok && def.size >= 0) {
    ok = ftruncate(fd, def.size) == 0;
  }
  // The mode is set through the open descriptor after writing, so a read-only mode such as 0444
  // does not block the writes above.
  ok = ok && fchmod(fd, def.mode) == 0;
  struct timespec ts[2] = {ToTimespec(def.atimeNs), ToTimespec(def.mtimeNs)};
  // Times are set last, because writing and truncating update mtime; a time left unset becomes
  // UTIME_OMIT and stays as it is.
  if (ok && (def.atimeNs != kUnsetTime || def.mtimeNs != kUnsetTime)) ok = futimens(fd, ts) == 0;
  if (close(fd) != 0) ok = false;
  return ok || Fail("write", path);
}

bool WriteTestFile(const std::string& path, std::string_view content) {
  FileSpec def;
  def.content.assign(content.data(), content.size());
  return WriteTestFile(path, def);
}

bool MakeTestDir(const std::string& path, uint32_t mode) {
  // Creating with 0700 and then using chmod gives exactly the requested mode, whatever the umask.
  if (mkdir(path.c_str(), 0700) != 0) return Fail("mkdir", path);
  return chmod(path.c_str(), mode) == 0 || Fail("chmod", path);
}

bool MakeTestDirs(const std::string& path) {
  // Every prefix that ends just before a '/' is created, and then the whole path; for "/a/b/c"
  // that is "/a", "/a/b" and "/a/b/c", and prefixes that already exist are accepted through
  // EEXIST.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return Fail("mkdir", part);
  }
  return true;
}

bool MakeTestSymlink(const std::string& path, const std::string& target) {
  return symlink(target.c_str(), path.c_str()) == 0 || Fail("symlink", path);
}

bool MakeTestFifo(const std::string& path, uint32_t mode) {
  if (mkfifo(path.c_str(), 0600) != 0) return Fail("mkfifo", path);
  return chmod(path.c_str(), mode) == 0 || Fail("chmod", path);
}

bool SetTestTimes(const std::string& path, int64_t atimeNs, int64_t mtimeNs) {
  struct timespec ts[2] = {ToTimespec(atimeNs), ToTimespec(mtimeNs)};
  // AT_SYMLINK_NOFOLLOW sets a symlink's own times.
  return utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0 || Fail("utimensat", path);
}

bool MakeDeepTree(const std::string& root, const std::string& name, int depth,
                  const std::string& leaf, std::string_view content) {
  ScopedFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() < 0) return Fail("open", root);
  for (int i = 0; i < depth; ++i) {
    // Each level is created and opened relative to the previous descriptor, so no long path is
    // ever passed to the kernel.
    if (mkdirat(dir.Get(), name.c_str(), 0755) != 0) return Fail("mkdirat", name);
    int next = openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) return Fail("openat", name);
    dir.Reset(next);
  }
  // O_EXCL makes this fail when leaf already exists.
  ScopedFd file(openat(dir.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (file.Get() < 0) return Fail("create", leaf);
  return WriteAll(file.Get(), content.data(), content.size(), 0) || Fail("write", leaf);
}

std::string ReadTestFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail("open", path);
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::vector<TreeEntry> ListTree(const std::string& root, const ListOptions& opts) {
  std::vector<TreeEntry> out;
  // O_NOFOLLOW makes listing fail when root is itself a symlink.
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    Fail("open", root);
    return out;
  }
  ListInto(fd, std::string(), opts, &out);
  close(fd);
  return out;
}

std::string FormatTree(const std::vector<TreeEntry>& entries, const ListOptions& opts) {
  std::string out;
  char buf[128];
  for (const TreeEntry& e : entries) {
    out += e.path;
    // %04o prints permissions as octal, for example " f 0644".
    snprintf(buf, sizeof buf, " %c %04o", e.type, e.mode);
    out += buf;
    if (opts.owner) out += " " + std::to_string(e.uid) + ":" + std::to_string(e.gid);
    if (e.type == 'f') {
      out += " size=" + std::to_string(e.size);
      if (opts.content) {
        snprintf(buf, sizeof buf, " hash=%016llx", static_cast<unsigned long long>(e.contentHash));
        out += buf;
      }
    }
    // Directory times are left out unless dirTimes is set, because they change while a tree is
    // being filled.
    bool times = e.type != 'd' || opts.dirTimes;
    if (opts.mtime && times) out += " mtime=" + std::to_string(e.mtimeNs);
    if (opts.atime && times) out += " atime=" + std::to_string(e.atimeNs);
    if (opts.links) out += " links=" + std::to_string(e.links);
    if (e.type == 'l') out += " -> " + e.target;
    for (const std::string& x : e.xattrs) out += " " + x;
    out += "\n";
  }
  return out;
}

std::string TreeText(const std::string& root, const ListOptions& opts) {
  return FormatTree(ListTree(root, opts), opts);
}

}  // namespace trx::test
