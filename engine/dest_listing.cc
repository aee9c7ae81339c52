/*
 * Builds the lookup keys and hash index used to match source names against a destination
 * directory's entries, and carries out one destination listing job. CaseFoldKey decodes a name one
 * UTF-8 character at a time, folds each valid character and re-encodes it, while each undecodable
 * byte is written back unchanged. Build has to run before Find gives any result. Find hashes
 * Key(name) and walks one bucket chain, which is linked through the entries' own hashNext fields.
 * RunDestListJob opens the directory, then either lists it or looks up one name, reads its inode
 * flags, and can swap symlink entries for their targets' info.
 */
#include "engine/dest_listing.h"

#include "engine/utf8_case.h"
#include "foundation/hash_bytes.h"

namespace trx {
namespace {

void AppendUtf8(char32_t c, std::string* out) {
  // Values at or above kInvalidByteBase each carry one byte that could not be decoded, and it is
  // emitted as c minus the base.
  if (c >= kInvalidByteBase) {
    out->push_back(static_cast<char>(c - kInvalidByteBase));
  } else if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // This is the two-byte form for U+0080 to U+07FF; for example, U+00E9 becomes 0xC3 0xA9.
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string CaseFoldKey(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    size_t len = 1;
    char32_t c = DecodeUtf8Char(name, pos, &len);
    AppendUtf8(c >= kInvalidByteBase ? c : FoldCase(c), &key);
    pos += len;
  }
  return key;
}

std::string DestIndex::Key(std::string_view name) const {
  return caseInsensitive ? CaseFoldKey(name) : std::string(name);
}

void DestIndex::Clear() {
  dstStatIdxVec.clear();
  buckets.clear();
}

void DestIndex::Build(std::vector<FileEntry*> entries, bool insensitive) {
  caseInsensitive = insensitive;
  dstStatIdxVec = std::move(entries);
  // The bucket count is size | 7, which is always odd and at least 7. For example, 10 entries give
  // 15 buckets, and an empty list still gets 7. Each entry is pushed onto the front of its chain.
  buckets.assign(dstStatIdxVec.size() | 7, nullptr);
  for (FileEntry* e : dstStatIdxVec) {
    // Build overwrites each entry's hashNext, so the chains live inside the indexed records
    // themselves.
    FileEntry*& head = buckets[e->nameHash % buckets.size()];
    e->hashNext = head;
    head = e;
  }
}

FileEntry* DestIndex::Find(std::string_view name) const {
  // Before Build, or after Clear, there are no buckets, and the modulo below would divide by zero.
  if (buckets.empty()) return nullptr;
  std::string key = Key(name);
  uint32_t hash = HashBytes32(key.data(), key.size());
  for (FileEntry* e = buckets[hash % buckets.size()]; e != nullptr; e = e->hashNext) {
    // Matching nameHash is only a quick filter; the stored UpperName must also equal the key.
    if (e->nameHash == hash && e->UpperName() == key) return e;
  }
  return nullptr;
}

void RunDestListJob(FileSys* fs, DestListJob* job) {
  using Result = DestListJob::Result;
  job->entries.clear();
  job->inodeFlags = 0;
  job->err = SysErr();
  DirHandle cwd;
  // cwd is filled only when there is no parent, so the reference below always binds to a live
  // handle.
  if (job->parent == nullptr) cwd = DirHandle::Cwd();
  const DirHandle& parent = job->parent != nullptr ? *job->parent : cwd;
  if (!fs->OpenDir(parent, job->name, job->followOpen, job->opened, &job->err)) {
    job->result = job->err.cls == ErrClass::kNotFound ? Result::kMissing : Result::kOpenFailed;
    return;
  }
  const DirHandle& dir = *job->opened;
  if (!job->onlyName.empty()) {
    EntryInfo info;
    // A name that is not found leaves entries empty, and the job still ends as kListed.
    if (fs->StatAt(dir, job->onlyName, false, &info, &job->err)) {
      info.name = job->onlyName;
      job->entries.push_back(std::move(info));
    } else if (job->err.cls != ErrClass::kNotFound) {
      job->result = Result::kStatFailed;
      return;
    }
    // This clears the not-found error so that it does not sit beside a kListed result.
    job->err = SysErr();
  } else if (!fs->ListDir(dir, &job->entries, &job->err)) {
    job->entries.clear();
    job->result = Result::kListFailed;
    return;
  }
  uint32_t flags = 0;
  // If the flags cannot be read, inodeFlags stays 0.
  if (fs->ReadInodeFlags(dir, &flags, nullptr)) job->inodeFlags = flags;
  if (job->followLinks) {
    for (EntryInfo& info : job->entries) {
      if (info.kind != EntryKind::kSymlink) continue;
      // A dangling link stays what it is.
      EntryInfo target;
      // A stat that follows the link replaces the entry, but the link's own name is kept.
      if (fs->StatAt(dir, info.name, true, &target, nullptr)) {
        target.name = std::move(info.name);
        info = std::move(target);
      }
    }
  }
  job->result = Result::kListed;
}

}  // namespace trx
