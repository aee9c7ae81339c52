// The writer's entries without data of their own: symlinks recreated from their target
// bytes, special files (fifos, sockets, devices) made again, and hard links made to the first
// copy of their file.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "engine/dir_below.h"
#include "engine/file_entry.h"
#include "engine/force_ops.h"
#include "engine/link_table.h"
#include "engine/tarvonix.h"
#include "engine/writer.h"

namespace trx {
namespace {

// Attempts at a free temporary name before giving up.
constexpr int kTempNameTries = 100;

}  // namespace

bool Writer::WriteSymlink(FileJob& job, std::string_view target) {
  const DirHandle& dir = job.dir->handle;
  if (target.empty()) {
    // A link needs its target; the reader sends it as the request's data.
    Report("WriteReparsePoint(File)", kErrNoSysText);
    return false;
  }
  SysErr err;
  EntryInfo info;
  bool exists = fs->StatAt(dir, job.name, false, &info, nullptr);
  if (exists && info.kind == EntryKind::kDir) {
    // A real directory where the link goes is never removed with its contents.
    Report("WriteReparsePoint(dir)", kErrNoSysText);
    return false;
  }
  if (exists && info.kind == EntryKind::kSymlink) {
    std::string existing;
    if (fs->ReadLinkAt(dir, job.name, &existing, nullptr) && existing == target) return true;
  }
  if (!exists) {
    if (!fs->MakeSymlinkAt(dir, job.name, target, &err)) {
      Report("CreateFile", 0, err);
      return false;
    }
    job.opened = true;
    return true;
  }
  // Something else is there: the new link is made under a temporary name and renamed over it,
  // so the name never points nowhere.
  std::string temp;
  for (int i = 0;; ++i) {
    char buf[48];
    std::snprintf(buf, sizeof(buf), ".trx-link-%" PRIx64 "-%d", job.entry->entrySeq, i);
    temp = buf;
    if (fs->MakeSymlinkAt(dir, temp, target, &err)) break;
    if (err.cls != ErrClass::kAlreadyExists || i + 1 >= kTempNameTries) {
      Report("CreateFile", 0, err);
      return false;
    }
  }
  if (!fs->RenameEntry(dir, temp, dir, job.name, true, &err)) {
    (void)fs->RemoveFile(dir, temp, nullptr);
    Report("CreateFile", 0, err);
    return false;
  }
  job.opened = true;
  return true;
}

bool Writer::WriteSpecial(FileJob& job) {
  const DirHandle& dir = job.dir->handle;
  const FileEntry& e = *job.entry;
  SysErr err;
  EntryInfo info;
  if (fs->StatAt(dir, job.name, false, &info, nullptr)) {
    if (info.kind == EntryKind::kDir) {
      Report("CreateFile", kErrNoSysText);
      return false;
    }
    if (!ForceDeleteFile(fs, dir, job.name,
                         static_cast<uint32_t>(plan->req.aclReset) | kForceClearAttrs, &err)) {
      Report("CreateFile", 0, err);
      return false;
    }
  }
  if (!fs->MakeSpecialAt(dir, job.name, e.kind, 0600, e.rdev, &err)) {
    Report("CreateFile", 0, err);
    return false;
  }
  job.opened = true;
  return true;
}

bool Writer::WriteHardLink(FileJob& job) {
  FileId id;
  static_assert(sizeof(id) <= sizeof(job.entry->digest), "the identity fits the digest field");
  std::memcpy(&id, job.entry->digest, sizeof(id));
  std::string relPath;
  if (!linkDest || !links.TakeLink(id, &relPath)) {
    Report("HardLinkInfo is gone(internal error)", kErrNoSysText);
    return false;
  }
  DirHandle targetDir;
  std::string leaf;
  SysErr err;
  if (!OpenRelDir(relPath, &targetDir, &leaf, &err) ||
      !fs->LinkEntry(targetDir, leaf, job.dir->handle, job.name, &err)) {
    Report("CreateHardLink", 0, err);
    return false;
  }
  return true;
}

void Writer::RememberFirstLink(const FileJob& job) {
  const FileEntry& e = *job.entry;
  if (!linkDest || e.kind != EntryKind::kFile || e.linkCount < 2) return;
  // The reader sends the other names of this file as REQ_HARDLINK; they link to this copy.
  std::string_view rel(dstPath);
  rel.remove_prefix(std::min(rel.size(), plan->dst.baseLen));
  (void)links.Add(e.id, rel, e.linkCount);
}

bool Writer::OpenRelDir(std::string_view relPath, DirHandle* out, std::string* leaf, SysErr* err) {
  const DirHandle& root = levels[0].handle;
  if (!root.IsOpen()) {
    *err = levels[0].missing;
    return false;
  }
  size_t cut = relPath.rfind('/');
  *leaf = std::string(cut == std::string_view::npos ? relPath : relPath.substr(cut + 1));
  std::string_view dirs =
      cut == std::string_view::npos ? std::string_view() : relPath.substr(0, cut);
  return OpenDirBelow(fs, root, dirs, out, err) && !leaf->empty();
}

}  // namespace trx
