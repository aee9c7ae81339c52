// The file entry: one record per directory entry, built from the platform layer's EntryInfo,
// kept in the reader's stat buffers and copied byte for byte as the payload of most requests.
// Every log line is made from one.
//
// Layout of one record (entrySize bytes, a multiple of 8, 8-aligned):
//
//   +-------------------------------+  offset 0
//   | FileEntry (fixed fields)      |  sizeof(FileEntry), a multiple of 8
//   +-------------------------------+
//   | name: nameLen bytes, NUL      |  padded with zeros to a multiple of 8
//   +-------------------------------+  copySize: the part copied into requests ends here
//   | upper-cased copy: upperLen    |  only when built (case-insensitive matching); padded
//   | bytes, NUL                    |  to a multiple of 8; upperName = its offset
//   +-------------------------------+  entrySize
//
// The record holds no owning object, so copying its bytes is a valid copy: open files are
// referred to by index into the reader's handle table, and the pointers (hashNext, owner,
// aclData, eaData, reparseData) point into the reader's buffers and are only followed by the
// reader. A copy in a request keeps copySize bytes: its entrySize equals its copySize and its
// upperName is 0.
//
// Thread contract: plain data; whoever holds the buffer holding a record guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "engine/file_sys.h"

namespace trx {

// Bits of FileEntry::state.
inline constexpr uint8_t kEntryExistsAtDest = 0x1;    // the destination has the entry
inline constexpr uint8_t kEntryCaseDiffers = 0x2;     // names differ only in letter case
inline constexpr uint8_t kEntryWriteShared = 0x4;     // opened while others may write
inline constexpr uint8_t kEntryReplaceLink = 0x8;     // the destination is a link to replace
inline constexpr uint8_t kEntryDirTimesEqual = 0x10;  // directories: times equal at the dest

// No open handle (FileEntry::handle and dataHandle).
inline constexpr int32_t kNoHandleIndex = -1;

// Longest name a record holds, in bytes: 262 UTF-16 units of the widest platform, each up to
// three UTF-8 bytes. A longer name is an error for its entry (the path too long), never cut.
inline constexpr size_t kEntryNameMax = 262 * 3;

// Bytes of the digest field: the content digest, or for a hard link the 16-byte identity.
inline constexpr size_t kEntryDigestSize = 64;

struct alignas(8) FileEntry {
  uint64_t entrySeq = 0;            // number given when the entry is processed (1, 2, ... per run)
  int32_t handle = kNoHandleIndex;  // reader's handle table index of the open file
  int32_t dataHandle = kNoHandleIndex;   // index of the handle used for asynchronous reading
  uint32_t upperName = 0;                // offset of the upper-cased copy from the record; 0 = none
  uint32_t nameLen = 0;                  // bytes of the name (without its NUL)
  uint32_t upperLen = 0;                 // bytes of the upper-cased copy (without its NUL)
  uint32_t nameHash = 0;                 // HashBytes32 of the upper-cased copy, else of the name
  int64_t ctime = 0;                     // creation time (100 ns since 1601 UTC); 0 when unknown
  int64_t atime = 0;                     // last access
  int64_t mtime = 0;                     // last modification
  int64_t changeTime = 0;                // last status change (the modified check compares it)
  int64_t size = 0;                      // file size in bytes (0 for directories and special files)
  int64_t allocated = 0;                 // bytes allocated on disk: fewer than size means sparse
  uint32_t attr = 0;                     // kAttr* bits; 0 marks an alternate-stream entry
  uint32_t reparseTag = 0;               // kReparseTag* when attr has kAttrReparse
  SysErr openError;                      // error of a failed open
  uint8_t state = 0;                     // kEntry* bits
  EntryKind kind = EntryKind::kUnknown;  // file, directory, link or special file
  uint8_t atimeNs = 0;                   // nanoseconds below the 100 ns unit of atime (0..99)
  uint8_t mtimeNs = 0;                   // and of mtime: set on the copy, never compared
  int32_t filterState = 0;               // directories: 2 wholly included, 3 only matching contents
  int32_t dupNo = 0;                     // last number tried for a duplicate name
  int32_t entrySize = 0;                 // bytes of the whole record (multiple of 8)
  int32_t copySize = 0;                  // bytes without the upper-cased copy (multiple of 8)
  uint32_t mode = 0;                     // system type and permission bits
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t reserved2 = 0;
  uint64_t linkCount = 0;
  uint64_t rdev = 0;                  // device number of a character or block device
  FileId id;                          // identity (device, inode)
  FileEntry* hashNext = nullptr;      // next entry of the same bucket of the destination index
  FileEntry* owner = nullptr;         // for a stream entry, its file's entry
  const char* aclData = nullptr;      // security block read for this entry
  const char* eaData = nullptr;       // EA block
  const char* reparseData = nullptr;  // link target
  int32_t aclSize = 0;
  int32_t eaSize = 0;
  int32_t reparseSize = 0;
  int32_t reserved3 = 0;
  uint8_t digest[kEntryDigestSize] = {};

  // The name bytes (not NUL-terminated in the view; a NUL follows them in the record).
  std::string_view Name() const {
    return std::string_view(reinterpret_cast<const char*>(this + 1), nameLen);
  }
  // The upper-cased copy, or the name itself when none was built.
  std::string_view UpperName() const {
    if (upperName == 0) return Name();
    return std::string_view(reinterpret_cast<const char*>(this) + upperName, upperLen);
  }
  bool IsDir() const { return (attr & kAttrDirectory) != 0; }
  bool IsReparse() const { return (attr & kAttrReparse) != 0; }
  bool IsStream() const { return attr == 0; }
};
static_assert(sizeof(FileEntry) % 8 == 0, "names start 8-aligned behind the fixed part");
static_assert(std::is_trivially_copyable_v<FileEntry>, "records are copied byte for byte");

// Bytes a record takes with a name of nameLen bytes and an upper-cased copy of upperLen bytes
// (hasUpper false: no copy is kept). A multiple of 8.
constexpr size_t FileEntrySize(size_t nameLen, size_t upperLen, bool hasUpper) {
  size_t copy = (sizeof(FileEntry) + nameLen + 1 + 7) & ~size_t{7};
  return hasUpper ? copy + ((upperLen + 1 + 7) & ~size_t{7}) : copy;
}
// The largest record: two names of kEntryNameMax bytes. Buffers of entries grow whenever less
// than this remains.
inline constexpr size_t kFileEntryMaxSize = FileEntrySize(kEntryNameMax, kEntryNameMax, true);

// Builds a record at dst (room bytes, 8-aligned) from info, named name, with upper as its
// upper-cased copy when hasUpper. Takes times, size, attributes, mode, owner, identity, link
// count, kind and device number from info; entrySeq, state and the handles start empty.
// Attributes are normalised: a reparse tag without the name-surrogate bit clears the reparse
// attribute (the entry is then an ordinary file or directory), and an entry with no attribute
// gets kAttrNormal.
// Returns the record; nullptr when name or upper is longer than kEntryNameMax, or room is too
// small (nothing written then).
FileEntry* BuildFileEntry(const EntryInfo& info, std::string_view name, std::string_view upper,
                          bool hasUpper, void* dst, size_t room);
// The same with info.name and no upper-cased copy.
FileEntry* BuildFileEntry(const EntryInfo& info, void* dst, size_t room);

// Copies the first copySize bytes of entry to payload (at least entry.copySize bytes, 8-aligned)
// and marks the copy as one without an upper-cased copy. Returns the copy.
FileEntry* CopyEntryToPayload(const FileEntry& entry, void* payload);

}  // namespace trx
