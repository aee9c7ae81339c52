// The security and EA blocks: owner, mode, ACLs and extended attributes packed into the
// engine's record format (see file_sys.h) and applied back to a file, directory or link.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/file_sys_posix.h"
#include "engine/file_sys_posix_detail.h"

namespace trx {

using posix_detail::CName;
using posix_detail::DirFd;
using posix_detail::EntryPath;
using posix_detail::HandleFd;

namespace {

// Only a record name inside the security block, never set as an attribute: ApplyBlock turns it
// into chown and chmod. Its value is uid, gid and mode as three 32-bit fields, hence
// kOwnerValueSize of 12.
constexpr char kOwnerItem[] = "posix.owner";
constexpr char kAclAccess[] = "system.posix_acl_access";
constexpr char kAclDefault[] = "system.posix_acl_default";
// IsEaAttr leaves this one out, so an EA block neither carries it nor removes it from the
// destination.
constexpr char kVerifyTag[] = "user.tx_verify";
constexpr size_t kOwnerValueSize = 12;
// ParseBlock refuses longer names and larger values. BuildBlock asks Get for at most
// kMaxXattrValue bytes, so one larger attribute fails the whole block with ERANGE.
constexpr size_t kMaxXattrName = 255;
constexpr size_t kMaxXattrValue = 65536;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Which attributes belong to which block.
bool IsSecurityAttr(std::string_view name) {
  // The security block takes the two ACL attributes and every security.* attribute.
  return name == kAclAccess || name == kAclDefault || StartsWith(name, "security.");
}
bool IsEaAttr(std::string_view name) {
  // The EA block takes user.* (except kVerifyTag) and trusted.*. An attribute matching neither is
  // in no block and is never copied.
  return (StartsWith(name, "user.") && name != kVerifyTag) || StartsWith(name, "trusted.");
}
bool BelongsTo(ExtraKind kind, std::string_view name) {
  return kind == ExtraKind::kSecurity ? IsSecurityAttr(name) : IsEaAttr(name);
}

// The extended attributes of one object, reached either through a descriptor or through a
// path whose last component is never followed.
class XattrTarget {
 public:
  // A descriptor of -1 selects the path form in every method below.
  static XattrTarget OfFd(int fd) { return XattrTarget(fd, std::string()); }
  static XattrTarget OfPath(std::string path) { return XattrTarget(-1, std::move(path)); }

  // Names, or an errno value. Unsupported gives an empty list.
  int List(std::vector<std::string>* names) const {
    names->clear();
    std::vector<char> buf(1024);
    for (;;) {
      // The l-forms act on a link itself, not on what it points to.
      ssize_t n = targetFd >= 0 ? flistxattr(targetFd, buf.data(), buf.size())
                                : llistxattr(targetPath.c_str(), buf.data(), buf.size());
      if (n >= 0) {
        for (ssize_t pos = 0; pos < n;) {
          // Bounded by the bytes left, so an unterminated last name still stops at n. Empty names
          // between two NULs are skipped.
          size_t len = strnlen(buf.data() + pos, static_cast<size_t>(n - pos));
          if (len > 0) names->emplace_back(buf.data() + pos, len);
          pos += static_cast<ssize_t>(len) + 1;
        }
        return 0;
      }
      if (errno == ERANGE) {  // grew since the last call
        // The buffer goes 1024, 4096, 16384 and so on, by four each time. It stops with E2BIG once
        // it would pass 16 MiB, so 16 MiB is the last size tried.
        buf.resize(buf.size() * 4);
        if (buf.size() > (16u << 20)) return E2BIG;
        continue;
      }
      if (errno == EINTR) continue;
      // A file system without extended attributes reads as one that has none.
      if (errno == EOPNOTSUPP || errno == ENOTSUP) return 0;
      return errno;
    }
  }

  int Get(const std::string& name, size_t maxBytes, std::string* value) const {
    // Starts at no more than 4096 bytes and never below 1 byte, so a maxBytes of 0 still gets a
    // buffer.
    std::vector<char> buf(std::max<size_t>(1, std::min<size_t>(maxBytes, 4096)));
    for (;;) {
      ssize_t n = targetFd >= 0
                      ? fgetxattr(targetFd, name.c_str(), buf.data(), buf.size())
                      : lgetxattr(targetPath.c_str(), name.c_str(), buf.data(), buf.size());
      if (n >= 0) {
        value->assign(buf.data(), static_cast<size_t>(n));
        return 0;
      }
      if (errno == EINTR) continue;
      // Grows by four up to maxBytes. For maxBytes 65536: 4096, 16384, 65536, and an ERANGE at
      // that size is returned as the error.
      if (errno == ERANGE && buf.size() < maxBytes) {
        buf.resize(std::min(maxBytes, buf.size() * 4));
        continue;
      }
      return errno;
    }
  }

  int Set(const std::string& name, std::string_view value) const {
    for (;;) {
      // Flags 0 create the attribute or replace its value.
      int r = targetFd >= 0
                  ? fsetxattr(targetFd, name.c_str(), value.data(), value.size(), 0)
                  : lsetxattr(targetPath.c_str(), name.c_str(), value.data(), value.size(), 0);
      if (r == 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  int Remove(const std::string& name) const {
    for (;;) {
      int r = targetFd >= 0 ? fremovexattr(targetFd, name.c_str())
                            : lremovexattr(targetPath.c_str(), name.c_str());
      // An attribute that is already absent counts as removed, so callers may remove without
      // checking first.
      if (r == 0 || errno == ENODATA) return 0;
      if (errno != EINTR) return errno;
    }
  }

 private:
  XattrTarget(int fd, std::string path) : targetFd(fd), targetPath(std::move(path)) {}
  int targetFd;
  std::string targetPath;
};

// Little-endian whatever the host order, so blocks read the same on every machine.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  // Reads from the highest byte down. Bytes 01 00 00 00 give 1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// The header is kind, a 32-bit zero, the value size (64 bits) and the name length: 20 bytes. Name
// and value follow unpadded, and the name has no NUL.
void PutRecord(std::string* out, ExtraKind kind, std::string_view name, std::string_view value) {
  PutU32(out, static_cast<uint32_t>(kind));
  PutU32(out, 0);
  PutU64(out, value.size());
  PutU32(out, static_cast<uint32_t>(name.size()));
  out->append(name);
  out->append(value);
}

// value points into the parsed block, which must outlive the records.
struct Record {
  std::string name;
  std::string_view value;
};

// Splits a block into records. Refuses (EINVAL) anything this layer would not have written:
// another kind, an overlong or impossible name, a name outside the block's namespaces, a value
// running past the end. A bad block must never turn into arbitrary attribute writes.
int ParseBlock(ExtraKind kind, std::string_view block, std::vector<Record>* out) {
  out->clear();
  size_t pos = 0;
  while (pos < block.size()) {
    // A trailing fragment shorter than a header is refused, not ignored.
    if (block.size() - pos < kExtraRecordHeaderSize) return EINVAL;
    const char* h = block.data() + pos;
    uint32_t recKind = GetU32(h);
    uint64_t size = GetU64(h + 8);
    uint32_t nameLen = GetU32(h + 16);
    pos += kExtraRecordHeaderSize;
    // Size and nameLen are bounded before they are added, so the sum cannot overflow. A 10-byte
    // name with a 5-byte value needs 15 bytes left after the header.
    if (recKind != static_cast<uint32_t>(kind) || nameLen == 0 || nameLen > kMaxXattrName ||
        size > kMaxXattrValue || block.size() - pos < nameLen + size) {
      return EINVAL;
    }
    std::string name(block.data() + pos, nameLen);
    std::string_view value = block.substr(pos + nameLen, size);
    pos += nameLen + size;
    // A NUL would cut the name at c_str() and address a different attribute.
    if (name.find('\0') != std::string::npos) return EINVAL;
    bool owner = name == kOwnerItem;
    // Checking the owner record's size here is what keeps ApplyBlock's reads at offsets 0, 4 and 8
    // inside the value.
    if (owner ? (kind != ExtraKind::kSecurity || size != kOwnerValueSize)
              : !BelongsTo(kind, name)) {
      return EINVAL;
    }
    out->push_back(Record{std::move(name), value});
  }
  return 0;
}

// Builds a block from the object's owner (security) and its attributes of the block's kind.
int BuildBlock(const XattrTarget& target, const struct stat& st, ExtraKind kind,
               std::string* block) {
  block->clear();
  // The owner record leads every security block, even when the object has no attributes.
  if (kind == ExtraKind::kSecurity) {
    std::string value;
    PutU32(&value, st.st_uid);
    PutU32(&value, st.st_gid);
    // Only the bits kModePermMask keeps are stored. The file type is not part of the block.
    PutU32(&value, st.st_mode & kModePermMask);
    PutRecord(block, kind, kOwnerItem, value);
  }
  std::vector<std::string> names;
  // A listing failure fails the block, but an unsupported file system yields just the owner
  // record.
  if (int e = target.List(&names); e != 0) return e;
  std::sort(names.begin(), names.end());  // stable blocks compare equal for equal objects
  for (const std::string& name : names) {
    if (!BelongsTo(kind, name)) continue;
    std::string value;
    int e = target.Get(name, kMaxXattrValue, &value);
    if (e == ENODATA) continue;  // removed since the listing
    if (e != 0) return e;
    PutRecord(block, kind, name, value);
  }
  return 0;
}

// Applies records; every step is tried and the first failure is the result.
int ApplyBlock(const XattrTarget& target, bool isLink, ExtraKind kind,
               const std::vector<Record>& records, int (*chownFn)(const void*, uint32_t, uint32_t),
               int (*chmodFn)(const void*, uint32_t), const void* ctx) {
  int first = 0;
  auto note = [&first](int e) {
    if (e != 0 && first == 0) first = e;
  };
  if (kind == ExtraKind::kSecurity) {
    // Owner first: chown clears setuid and setgid, so the mode must come after it.
    bool hasAccess = false;
    bool hasDefault = false;
    for (const Record& r : records) {
      if (r.name == kOwnerItem) {
        uint32_t uid = GetU32(r.value.data());
        uint32_t gid = GetU32(r.value.data() + 4);
        note(chownFn(ctx, uid, gid));
      }
      hasAccess |= r.name == kAclAccess;
      hasDefault |= r.name == kAclDefault;
    }
    // A link gets no ACL removal and no chmod. It still gets chown, through the no-follow call.
    if (!isLink) {
      // An ACL the source does not have must not survive on the copy.
      if (!hasAccess) {
        int e = target.Remove(kAclAccess);
        if (e != EOPNOTSUPP && e != ENOTSUP) note(e);
      }
      if (!hasDefault) {
        int e = target.Remove(kAclDefault);
        // Only directories have default ACLs; files answer EACCES or EINVAL.
        if (e != EOPNOTSUPP && e != ENOTSUP && e != EACCES && e != EINVAL) note(e);
      }
      for (const Record& r : records) {
        // The mode is the third field of the owner value, set after every chown above.
        if (r.name == kOwnerItem) note(chmodFn(ctx, GetU32(r.value.data() + 8)));
      }
    }
    for (const Record& r : records) {
      if (r.name == kOwnerItem) continue;
      // Other security.* records are still set on a link.
      if (isLink && (r.name == kAclAccess || r.name == kAclDefault)) continue;
      note(target.Set(r.name, r.value));
    }
    return first;
  }
  // EA: the block's attributes replace the object's user.* and trusted.* ones.
  std::vector<std::string> present;
  // On failure the list stays empty, so nothing is removed, but the sets below still run.
  note(target.List(&present));
  for (const std::string& name : present) {
    if (!IsEaAttr(name)) continue;
    bool keep = std::any_of(records.begin(), records.end(),
                            [&name](const Record& r) { return r.name == name; });
    if (!keep) note(target.Remove(name));
  }
  // Set replaces existing values, so kept names get the source's value.
  for (const Record& r : records) note(target.Set(r.name, r.value));
  return first;
}

// ApplyBlock reaches chown and chmod through a function and this context, so one body serves both
// descriptors and directory-relative names.
struct FdCtx {
  int fd;
};
int ChownFd(const void* ctx, uint32_t uid, uint32_t gid) {
  int fd = static_cast<const FdCtx*>(ctx)->fd;
  return fchown(fd, uid, gid) == 0 ? 0 : errno;
}
int ChmodFd(const void* ctx, uint32_t mode) {
  int fd = static_cast<const FdCtx*>(ctx)->fd;
  return fchmod(fd, mode & kModePermMask) == 0 ? 0 : errno;
}

struct AtCtx {
  int dirFd;
  const char* name;
};
// Relative to the directory descriptor, never following a link at the name.
int ChownAt(const void* ctx, uint32_t uid, uint32_t gid) {
  auto* c = static_cast<const AtCtx*>(ctx);
  return fchownat(c->dirFd, c->name, uid, gid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}
int ChmodAt(const void* ctx, uint32_t mode) {
  auto* c = static_cast<const AtCtx*>(ctx);
  return fchmodat(c->dirFd, c->name, mode & kModePermMask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Turns an errno-style result into the bool these methods return, with the code stored in err.
bool Finish(int e, SysErr* err) {
  if (e == 0) return true;
  SetSysErr(err, e);
  return false;
}

}  // namespace

bool PosixFileSys::ReadExtra(const SysHandle& h, ExtraKind kind, std::string* block, SysErr* err) {
  // A negative descriptor returns false without setting err here.
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return Finish(errno, err);
  return Finish(BuildBlock(XattrTarget::OfFd(fd), st, kind, block), err);
}

bool PosixFileSys::ReadExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                               std::string* block, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  // AT_FDCWD is the one negative value that is a usable directory.
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  struct stat st {};
  // A no-follow stat, so a link's own owner and mode go into the block.
  if (fstatat(dirFd, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Finish(errno, err);
  // No descriptor is opened; attributes are read by path with the no-follow calls.
  XattrTarget target = XattrTarget::OfPath(EntryPath(dirFd, cname.c_str()));
  return Finish(BuildBlock(target, st, kind, block), err);
}

bool PosixFileSys::ApplyExtra(const SysHandle& h, ExtraKind kind, std::string_view block,
                              SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  std::vector<Record> records;
  // The block is checked fully before anything on the file changes.
  if (int e = ParseBlock(kind, block, &records); e != 0) return Finish(e, err);
  FdCtx ctx{fd};
  // An opened descriptor is treated as a non-link, so ACLs and mode are applied.
  return Finish(ApplyBlock(XattrTarget::OfFd(fd), false, kind, records, ChownFd, ChmodFd, &ctx),
                err);
}

bool PosixFileSys::ApplyExtraAt(const DirHandle& dir, std::string_view name, ExtraKind kind,
                                std::string_view block, SysErr* err) {
  int dirFd = DirFd(dir, err);
  CName cname;
  if ((dirFd < 0 && dirFd != AT_FDCWD) || !cname.Set(name, err)) return false;
  std::vector<Record> records;
  // A bad block is refused before the entry is even looked up.
  if (int e = ParseBlock(kind, block, &records); e != 0) return Finish(e, err);
  struct stat st {};
  if (fstatat(dirFd, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Finish(errno, err);
  AtCtx ctx{dirFd, cname.c_str()};
  XattrTarget target = XattrTarget::OfPath(EntryPath(dirFd, cname.c_str()));
  // Whether the entry is a link decides which security steps ApplyBlock skips.
  return Finish(ApplyBlock(target, S_ISLNK(st.st_mode), kind, records, ChownAt, ChmodAt, &ctx),
                err);
}

bool PosixFileSys::ReadXattr(const SysHandle& h, const std::string& attrName, size_t maxBytes,
                             std::string* value, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  // These three act on one named attribute, outside the block namespaces and limits.
  return Finish(XattrTarget::OfFd(fd).Get(attrName, maxBytes, value), err);
}

bool PosixFileSys::WriteXattr(const SysHandle& h, const std::string& attrName,
                              std::string_view value, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  return Finish(XattrTarget::OfFd(fd).Set(attrName, value), err);
}

bool PosixFileSys::RemoveXattr(const SysHandle& h, const std::string& attrName, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  return Finish(XattrTarget::OfFd(fd).Remove(attrName), err);
}

}  // namespace trx
