/*
 * Builds file entry records in caller memory and makes request copies of them. A record is the
 * fixed FileEntry part, the name, and optionally an upper-cased copy behind it, each padded to 8
 * bytes as FileEntrySize computes. The NULs and padding come from zeroing the whole record first.
 * CopyEntryToPayload keeps only the part up to copySize and clears the upper-copy fields, so
 * UpperName on the copy falls back to Name.
 */
#include "engine/file_entry.h"

#include <cstring>
#include <new>

#include "foundation/hash_bytes.h"

namespace trx {

FileEntry* BuildFileEntry(const EntryInfo& info, std::string_view name, std::string_view upper,
                          bool hasUpper, void* dst, size_t room) {
  // Lengths are checked before dst is touched, so a refused call writes nothing.
  if (name.size() > kEntryNameMax || (hasUpper && upper.size() > kEntryNameMax)) return nullptr;
  if (dst == nullptr || reinterpret_cast<uintptr_t>(dst) % alignof(FileEntry) != 0) return nullptr;
  // copySize excludes the upper copy. With a 5-byte upper copy, total is copySize plus 8 (5 bytes,
  // a NUL, and 2 bytes of padding).
  size_t copySize = FileEntrySize(name.size(), 0, false);
  size_t total = FileEntrySize(name.size(), upper.size(), hasUpper);
  if (room < total) return nullptr;

  // Zeroed padding keeps request payloads free of stale bytes.
  std::memset(dst, 0, total);
  // Default member values set the handles to kNoHandleIndex and everything else to zero.
  FileEntry* e = new (dst) FileEntry();
  char* bytes = reinterpret_cast<char*>(e);
  // The NUL after the name comes from the memset above.
  std::memcpy(bytes + sizeof(FileEntry), name.data(), name.size());
  e->nameLen = static_cast<uint32_t>(name.size());
  if (hasUpper) {
    // The upper copy starts right where the request copy ends, so dropping it is only a shorter
    // copy.
    std::memcpy(bytes + copySize, upper.data(), upper.size());
    e->upperName = static_cast<uint32_t>(copySize);
    e->upperLen = static_cast<uint32_t>(upper.size());
  }
  // Hashing the upper copy when present lets names differing only in case land in the same bucket.
  e->nameHash =
      hasUpper ? HashBytes32(upper.data(), upper.size()) : HashBytes32(name.data(), name.size());
  e->entrySize = static_cast<int32_t>(total);
  e->copySize = static_cast<int32_t>(copySize);

  e->ctime = info.createTime;
  e->atime = info.accessTime;
  e->mtime = info.writeTime;
  e->atimeNs = info.accessTimeNs;
  e->mtimeNs = info.writeTimeNs;
  e->changeTime = info.changeTime;
  e->size = info.size;
  e->allocated = info.allocated;
  e->attr = info.attr;
  e->reparseTag = info.reparseTag;
  DropPlainReparseMark(&e->attr, &e->reparseTag);
  // Attribute 0 marks a stream entry, so a real entry always carries one.
  if (e->attr == 0) e->attr = kAttrNormal;
  e->kind = info.kind;
  e->mode = info.mode;
  e->uid = info.uid;
  e->gid = info.gid;
  e->linkCount = info.linkCount;
  e->rdev = info.rdev;
  e->id = info.id;
  return e;
}

FileEntry* BuildFileEntry(const EntryInfo& info, void* dst, size_t room) {
  return BuildFileEntry(info, info.name, std::string_view(), false, dst, room);
}

FileEntry* CopyEntryToPayload(const FileEntry& entry, void* payload) {
  // Only the fixed part and the name are copied; payload needs no room for the upper copy.
  std::memcpy(payload, &entry, static_cast<size_t>(entry.copySize));
  FileEntry* copy = static_cast<FileEntry*>(payload);
  // The copy's size fields describe just what was copied.
  copy->entrySize = entry.copySize;
  copy->upperName = 0;
  copy->upperLen = 0;
  return copy;
}

}  // namespace trx
