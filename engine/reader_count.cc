// What Sync checks before it deletes anything: that no source is an empty directory standing
// for a full destination (an unmounted mount point looks like that), and, with a limit, the
// counting pass over every source that finds how much the run would delete.

#include "engine/deleter.h"
#include "engine/engine_internal.h"
#include "engine/reader.h"
#include "engine/tarvonix.h"

namespace trx {
namespace {

// Entries of the directory path names (following a link there when follow); -1 when it
// cannot be listed. For the message only: it lists the directory whole.
int64_t EntriesOf(FileSys* fs, const std::string& path, bool follow) {
  DirHandle dir;
  std::vector<EntryInfo> list;
  if (!fs->OpenDir(DirHandle::Cwd(), path, follow, &dir, nullptr) ||
      !fs->ListDir(dir, &list, nullptr)) {
    return -1;
  }
  return static_cast<int64_t>(list.size());
}

// True only when the directory path names (following a link there) can be read and holds
// nothing: one read of it, without its entries' metadata.
bool EmptyDir(FileSys* fs, const std::string& path) {
  DirHandle dir;
  bool any = true;
  return fs->OpenDir(DirHandle::Cwd(), path, true, &dir, nullptr) &&
         fs->HasEntries(dir, &any, nullptr) && !any;
}

std::string WithoutSlash(std::string path) {
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

bool Reader::SourcesNotEmpty() {
  if (plan.req.forceSyncEmpty) return true;
  for (int i = 0; i < static_cast<int>(plan.sources.size()); ++i) {
    if (Aborted()) return false;
    if (!engine->PrepareSource(i, true)) {
      if (Aborted()) return false;
      continue;
    }
    const SourceRecord& src = plan.sources[static_cast<size_t>(i)];
    // A link copied as the link has no contents to mirror.
    if (!src.exists || !src.isDir || (src.isSymlink && !followLinks)) continue;
    if (!EmptyDir(fs, src.path)) continue;
    bool contents = src.lastComponent.empty();
    std::string dst = WithoutSlash(plan.dst.path + src.lastComponent);
    int64_t held = plan.dst.exists ? EntriesOf(fs, dst, contents || followLinks) : -1;
    if (held <= 0) continue;
    // The destination's path stays out of the message: only the line's path is escaped.
    engine->Fatal("Empty source, nothing deleted(the destination holds " + std::to_string(held) +
                      " entries; /force_sync_empty syncs anyway)",
                  src.path);
    return false;
  }
  return true;
}

bool Reader::DeletionsWithinLimits() {
  countPass = true;
  realPass = false;
  delTally = DeleteTally();
  bool walked = WalkSources();
  countPass = false;
  if (!walked || Aborted()) return false;
  std::string message = DeleteLimitMessage(plan.req, delTally);
  if (message.empty()) return true;
  engine->Fatal(message, WithoutSlash(plan.dst.path));
  return false;
}

void Reader::MatchFiles(Level& level, const std::vector<FileEntry*>& files) {
  if (!level.dstKnown || !level.dstDir.IsOpen()) return;
  // The deletion pass removes a directory a file takes the place of, with all it holds.
  bool replacesDirs = (plan.req.flags & CF_DEL_SYNC) != 0 && !dupMode &&
                      plan.req.overwrite != OverwriteRule::NoOverwrite;
  for (FileEntry* e : files) {
    if (Aborted()) return;
    FileEntry* dst = dstIndex.Find(e->Name());
    if (dst == nullptr) continue;
    dst->state |= kDstEntryMatched;
    if (replacesDirs && dst->IsDir() && !DeleteExtraDest(level, dst, FilterResult::kIncluded)) {
      return;
    }
  }
}

void Reader::CountDirs(Level& level, const std::vector<FileEntry*>& dirs) {
  for (FileEntry* e : dirs) {
    if (Aborted()) return;
    // Only below a directory the destination has is there anything to delete; a link is not
    // entered, nor the destination inside the source.
    if ((e->state & kEntryExistsAtDest) == 0 || (e->IsReparse() && !followLinks)) continue;
    if (curSrc->dstInside && e->id == plan.dst.id) continue;
    const std::pair<size_t, size_t> before = AddDirPaths(e->Name());
    WalkChild(level, e, true);
    DropDirPaths(before);
  }
}

void Reader::CountDeletion(Level& level, FileEntry* dst, FilterResult state) {
  DelEntry entry = DelEntry::Of(*dst);
  if (!entry.IsDir()) {
    ++delTally.deletions;
    return;
  }
  if (ctx.deleter == nullptr) {
    engine->Fatal("Internal Error(deleter)");
    return;
  }
  ctx.deleter->CountDir(level.dstDir, dstPath, entry, state, dstFilter, &delTally);
}

}  // namespace trx
