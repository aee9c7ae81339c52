// The walk of one directory level: the source and destination listings, the filters, the
// overwrite decision per file, and the directories with their deferred creation.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "engine/deleter.h"
#include "engine/engine_internal.h"
#include "engine/move_list.h"
#include "engine/reader.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "engine/volume.h"
#include "foundation/trace.h"

namespace trx {
namespace {

constexpr char kCaseCollisionText[] = "Name collides in letter case at the destination";

// One listed entry, traced with debugFlags 0x4 (source side "s") or 0x8 (destination "d").
void TraceEntry(const char* side, const EntryInfo& info) {
  Trace("DBG(%s): mt=%lld ct=%lld atr=%06x rsv=%x sz=%lld fn=%.99s\n", side,
        static_cast<long long>(info.writeTime), static_cast<long long>(info.createTime), info.attr,
        info.reparseTag, static_cast<long long>(info.size), info.name.c_str());
}

}  // namespace

void Reader::WalkLevel(Level& level) {
  ctx.speed->SpeedWait();
  if (Aborted()) return;
  bool compare = level.dstKnown;

  std::vector<EntryInfo> list;
  // The destination side is listed at the same time as the source (by the writer when the
  // disks differ); the job lives on the heap, not once per level on the stack.
  std::unique_ptr<DestListJob> dstJob;
  if (compare && level.dstPending) dstJob = std::make_unique<DestListJob>();
  bool posted = dstJob != nullptr && PostDestJob(level, dstJob.get());
  if (!ListSource(level, &list)) {
    // The job is never left behind with the writer.
    if (posted) (void)engine->destList.Wait(*ctx.control);
    return;
  }
  if (dstJob != nullptr && !FinishDestJob(level, dstJob.get(), posted)) return;
  bool insensitive = (plan.dst.vol.flags & VOL_CASE_INSENSITIVE) != 0;
  dstIndex.Clear();
  if (dstJob != nullptr && level.dstDir.IsOpen() && !ListDest(level, *dstJob, &insensitive)) {
    return;
  }
  dstJob.reset();
  if (countPass) delTally.entries += static_cast<int64_t>(dstIndex.Entries().size());

  fileStatBuf.SetUsed(0);
  size_t dirMark = dirStatBuf.Used();
  std::vector<FileEntry*> files;
  std::vector<FileEntry*> dirs;
  std::unordered_set<std::string> seenKeys;
  bool topSelf = level.depth == 0 && !level.onlyName.empty();

  for (EntryInfo& info : list) {
    if (Aborted()) break;
    if ((plan.req.debugFlags & 0x4) != 0) TraceEntry("s", info);
    if (!PrepareEntry(level, &info)) continue;
    bool isDir = info.kind == EntryKind::kDir;
    if (topSelf && isDir && info.isMountPoint) {
      // A source that names a mount point is an ordinary directory: it is entered.
      info.attr &= ~kAttrReparse;
      info.reparseTag = 0;
      info.isMountPoint = false;
    }
    FilterResult state = level.filterState;
    // The directory a source names itself is taken whole; only what it holds is filtered.
    if (!(topSelf && isDir)) {
      state =
          srcFilter.Match(srcPath, info.name, isDir, info.size, info.writeTime, level.filterState);
      if (state == FilterResult::kExcluded) {
        Count(Total::filterSrcSkips, 1);
        continue;
      }
    }
    // Two names one case-insensitive destination cannot tell apart: the second is refused
    // rather than written over the first.
    if (insensitive && !seenKeys.insert(CaseFoldKey(info.name)).second) {
      Count(isDir ? Total::rErrDirs : Total::rErrFiles, 1);
      if (!Report(kCaseCollisionText, SrcPathOf(info.name), kErrNoSysText, SysErr())) break;
      continue;
    }
    bool tooLong = false;
    EntryBuf& buf = isDir ? dirStatBuf : fileStatBuf;
    FileEntry* e = buf.Append(info, info.name, {}, false, &tooLong);
    if (e == nullptr) {
      if (tooLong) {
        Count(isDir ? Total::rErrDirs : Total::rErrFiles, 1);
        if (!Report("FindNextFile(name too long)", SrcPathOf(info.name), kErrNoSysText, SysErr())) {
          break;
        }
        continue;
      }
      engine->Fatal(isDir ? "Can't alloc memory(dirStatBuf)" : "Can't alloc memory(fileStatBuf)");
      break;
    }
    e->filterState = static_cast<int32_t>(state);
    (isDir ? dirs : files).push_back(e);
  }

  if (!Aborted() && countPass) MatchFiles(level, files);
  if (!Aborted() && !countPass) ProcessFiles(level, files);
  if (!Aborted() && compare) {
    for (FileEntry* e : dirs) {
      FileEntry* dst = dstIndex.Find(e->Name());
      if (dst == nullptr) continue;
      if (dupMode) {
        SetDupNumber(e);
        continue;
      }
      dst->state |= kDstEntryMatched;
      if (!dst->IsDir()) continue;  // a file or link where the directory goes: the writer decides
      e->state |= kEntryExistsAtDest;
      if (dst->Name() != e->Name()) e->state |= kEntryCaseDiffers;
      if (plan.req.overwrite == OverwriteRule::BySizeDate &&
          TimesAgree({0, e->mtime}, {0, dst->mtime}, compareVols)) {
        e->state |= kEntryDirTimesEqual;
      }
    }
    ReportExtraDest(level);
  }
  if (!Aborted() && countPass) CountDirs(level, dirs);
  if (!Aborted() && !countPass) ProcessDirs(level, dirs);
  dirStatBuf.SetUsed(dirMark);
}

[[gnu::noinline]] bool Reader::ListSource(Level& level, std::vector<EntryInfo>* out) {
  SysErr err;
  if (!level.onlyName.empty()) {
    EntryInfo info;
    if (!fs->StatAt(level.srcDir, level.onlyName, false, &info, &err)) {
      Count(Total::rErrDirs, 1);
      Report("FindFirstFileEx", SrcPathOf(level.onlyName), 0, err);
      return false;
    }
    info.name = level.onlyName;
    out->assign(1, std::move(info));
    return true;
  }
  if (!fs->ListDir(level.srcDir, out, &err)) {
    // A directory listed only part-way is skipped whole: a partial list must never decide.
    Count(Total::rErrDirs, 1);
    Report("FindFirstFileEx", srcPath, 0, err);
    return false;
  }
  return true;
}

[[gnu::noinline]] bool Reader::PostDestJob(Level& level, DestListJob* job) {
  if (!level.dstPending) return false;
  job->parent = level.dstParent;
  job->name = level.dstName;
  job->followOpen = level.dstFollow;
  job->onlyName = dupMode ? std::string() : level.onlyName;
  job->followLinks = followLinks;
  job->opened = &level.dstDir;
  // When reads and writes take turns on one disk, the reader lists the destination itself,
  // after the source; so it does in the counting pass, which leaves the writer alone.
  if (curSrc == nullptr || curSrc->alternate || countPass || !engine->destList.Post(job)) {
    return false;
  }
  // The writer may sit in a wait on the request condition: wake it to take the job.
  ctx.pipeline->WakeAll();
  return true;
}

[[gnu::noinline]] bool Reader::FinishDestJob(Level& level, DestListJob* job, bool posted) {
  if (!level.dstPending) return true;
  level.dstPending = false;
  // Withdrawn untouched (aborted, or the writer has stopped): the reader runs it itself.
  if (!posted || !engine->destList.Wait(*ctx.control)) {
    if (Aborted()) return false;
    RunDestListJob(fs, job);
  }
  using Result = DestListJob::Result;
  if (job->result == Result::kMissing) return true;
  if (job->result == Result::kOpenFailed) {
    Count(Total::wErrDirs, 1);
    Report("FindFirstFileEx(stat)", level.dstParent == nullptr ? job->name : dstPath, 0, job->err);
    return false;
  }
  return true;
}

[[gnu::noinline]] bool Reader::ListDest(Level& level, DestListJob& job, bool* caseInsensitive) {
  using Result = DestListJob::Result;
  if (job.result == Result::kStatFailed) {
    Count(Total::wErrDirs, 1);
    Report("FindFirstFileEx(stat)", DstPathOf(level.onlyName), 0, job.err);
    return false;
  }
  if (job.result == Result::kListFailed) {
    // Never taken as empty: a Sync or an overwrite decision on a partial list loses data.
    Count(Total::wErrDirs, 1);
    Report("FindFirstFileEx(stat)", dstPath, 0, job.err);
    return false;
  }
  std::vector<EntryInfo>& list = job.entries;
  if ((job.inodeFlags & kInodeCasefold) != 0) *caseInsensitive = true;

  dstStatBuf.SetUsed(0);
  std::vector<FileEntry*> entries;
  entries.reserve(list.size());
  for (EntryInfo& info : list) {
    if ((plan.req.debugFlags & 0x8) != 0) TraceEntry("d", info);
    std::string key = *caseInsensitive ? CaseFoldKey(info.name) : std::string();
    bool tooLong = false;
    FileEntry* e = dstStatBuf.Append(info, info.name, key, *caseInsensitive, &tooLong);
    if (e == nullptr) {
      if (tooLong) continue;  // no source name can be that long either
      engine->Fatal("Can't alloc memory(dstStatBuf)");
      return false;
    }
    entries.push_back(e);
  }
  dstIndex.Build(std::move(entries), *caseInsensitive);
  return true;
}

bool Reader::PrepareEntry(Level& level, EntryInfo* info) {
  if (!followLinks) return true;
  if (info->kind == EntryKind::kSymlink) {
    // Followed links take what they point to; a dangling one is copied as the link.
    EntryInfo target;
    if (fs->StatAt(level.srcDir, info->name, true, &target, nullptr)) {
      target.name = std::move(info->name);
      *info = std::move(target);
    }
  }
  if (info->kind == EntryKind::kDir && info->isMountPoint) {
    // Followed mount points are entered like any directory.
    info->attr &= ~kAttrReparse;
    info->reparseTag = 0;
  }
  return true;
}

[[gnu::noinline]] void Reader::ProcessFiles(Level& level, const std::vector<FileEntry*>& files) {
  const RunRequest& r = plan.req;
  openDir = &level.srcDir;
  bool lookUp = level.dstKnown && level.dstDir.IsOpen();
  for (FileEntry* e : files) {
    if (Aborted()) break;
    FileEntry* dst = lookUp ? dstIndex.Find(e->Name()) : nullptr;
    e->entrySeq = ++entrySeq;
    if (r.mode == CopyMode::VerifyInfoDisp || r.mode == CopyMode::VerifyInfoCheck) {
      if (!CheckVerifyInfo(level, *e)) break;
      continue;
    }
    if (r.mode == CopyMode::Verify) {
      if (!VerifyFile(level, e, dst)) break;
      continue;
    }
    if (!DecideFile(e, dst)) continue;
    if (delPass) {
      // The deletion pass reads nothing: a destination that will be replaced goes now, so
      // that its space is free before the copy pass.
      if (dst != nullptr && !DeleteExtraDest(level, dst, FilterResult::kIncluded)) break;
      continue;
    }
    if (!FlushMkdirQueue()) break;
    Count(Total::readFiles, 1);
    if (!AddToOpenList(e, followLinks)) break;
    bool small = r.mode == CopyMode::Move || ctx.control->WaitLevel() != 0;
    if (openCount >= openList.size() || (small && openCount > 9)) ReadQueuedFiles();
  }
  ReadQueuedFiles();
}

bool Reader::DecideFile(FileEntry* e, FileEntry* dst) {
  if (dst == nullptr) return plan.req.mode != CopyMode::Exist;
  if (dupMode) {
    dst->state |= kDstEntryMatched;
    SetDupNumber(e);
    return true;
  }
  bool illegal = false;
  bool copy = CompareEntry(e, dst, &illegal);
  return copy && !illegal;
}

bool Reader::CompareEntry(FileEntry* e, FileEntry* dst, bool* illegal) {
  const RunRequest& r = plan.req;
  dst->state |= kDstEntryMatched;
  e->state |= kEntryExistsAtDest;
  if (dst->Name() != e->Name()) e->state |= kEntryCaseDiffers;
  if ((r.debugFlags & 0x1) != 0) {
    Trace(
        "DBG(compare): mode:%d flag=%llx grace=%lld mtime=%llx/%llx attr=%x/%x size=%lld/%lld "
        "fname=%.99s\n",
        static_cast<int>(r.mode), static_cast<unsigned long long>(r.flags),
        static_cast<long long>(compareVols.runGrace), static_cast<unsigned long long>(e->mtime),
        static_cast<unsigned long long>(dst->mtime), e->attr, dst->attr,
        static_cast<long long>(e->size), static_cast<long long>(dst->size),
        std::string(e->Name()).c_str());
  }
  CompareResult result =
      CompareByRule(r.overwrite, {e->size, e->mtime}, {dst->size, dst->mtime}, compareVols);
  if (result == CompareResult::kIllegalRule) {
    *illegal = true;
    engine->Fatal("Illegal overwrite mode");
    return false;
  }
  bool copy = result == CompareResult::kCopy;
  // A link never stands in for a file (nor the other way round), and a directory where the
  // file goes is never "the same file".
  if (!followLinks && e->IsReparse() != dst->IsReparse()) copy = true;
  // Under the other rules a directory is never "the same file"; only "never overwrite" leaves
  // whatever is there alone.
  if (dst->IsDir() && !e->IsDir() && r.overwrite != OverwriteRule::NoOverwrite) copy = true;
  if (copy) {
    if (dst->IsReparse() && (!e->IsReparse() || followLinks)) e->state |= kEntryReplaceLink;
    return true;
  }

  if (r.mode == CopyMode::Move) {
    if (r.overwrite == OverwriteRule::NoOverwrite) {
      Count(Total::moveKeepFiles, 1);
    } else if (!AddToMoveList(e, MoveList::MoveDone)) {
      return false;  // already at the destination: the source only goes
    }
  }
  Count(Total::skipFiles, 1);
  Count(Total::skipTrans, dst->size);
  if (realPass && !delPass && linkDest && e->kind == EntryKind::kFile &&
      dst->kind == EntryKind::kFile && e->linkCount > 1 && linkIds.insert(e->id).second) {
    // The destination already holds this file: its other names that need copying become
    // links to it, not fresh copies.
    std::string rel = DstPathOf(e->Name()).substr(std::min(plan.dst.baseLen, dstPath.size()));
    (void)engine->links.Add(e->id, rel, e->linkCount);
  }
  if ((e->state & kEntryCaseDiffers) != 0 && !delPass) {
    // Same file under another letter case on a case-insensitive destination: rename only.
    if (FlushMkdirQueue()) (void)SendPlain(REQ_CASE_RENAME, e);
  }
  return false;
}

void Reader::SetDupNumber(FileEntry* e) {
  std::string_view name = e->Name();
  size_t dot = e->IsDir() ? std::string_view::npos : name.rfind('.');
  std::string_view base = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  for (int n = 1; n < INT32_MAX; ++n) {
    char number[16];
    snprintf(number, sizeof number, "(%d)", n);
    std::string candidate(base);
    candidate += number;
    candidate.append(ext);
    if (!dstIndex.Contains(candidate)) {
      e->dupNo = n;
      return;
    }
  }
}

[[gnu::noinline]] void Reader::ReportExtraDest(Level& level) {
  CopyMode mode = plan.req.mode;
  // An estimate pass deletes nothing; after a CF_DEL_SYNC deletion pass the extras are gone
  // (or kept for a reason already reported) and the copy pass leaves them alone.
  bool syncDeletes = mode == CopyMode::Sync &&
                     (countPass || !engine->estimating.load(std::memory_order_relaxed)) &&
                     (delPass || !delPassDone);
  if (!syncDeletes && mode != CopyMode::Verify) return;
  if (syncDeletes && !level.dstNoDelete && level.dstParent != nullptr) {
    // A destination mount point, or a link followed into, is copied into but never emptied:
    // a deletion must not reach another file system or a tree outside the destination.
    EntryInfo own;
    level.dstNoDelete = !fs->StatAt(*level.dstParent, level.dstName, false, &own, nullptr) ||
                        own.kind == EntryKind::kSymlink || own.isMountPoint;
  }
  if (syncDeletes && level.dstNoDelete) return;
  for (FileEntry* dst : dstIndex.Entries()) {
    if (Aborted()) return;
    if ((dst->state & kDstEntryMatched) != 0) continue;
    if (mode == CopyMode::Verify && dst->IsDir()) continue;
    FilterResult state = dstFilter.Match(dstPath, dst->Name(), dst->IsDir(), dst->size, dst->mtime,
                                         level.filterState);
    if (state == FilterResult::kExcluded) {
      if (syncDeletes) Count(Total::filterDstSkips, 1);
      continue;
    }
    if (!syncDeletes) {
      // Verify: a destination file without a source.
      engine->ListLine(DstPathOf(dst->Name()), LK_SKIP, dst->mtime, dst->size);
      continue;
    }
    if (!DeleteExtraDest(level, dst, state)) return;
  }
}

[[gnu::noinline]] bool Reader::DeleteExtraDest(Level& level, FileEntry* dst, FilterResult state) {
  if (!RestatDest(level, dst)) return true;
  if (syncGuard.Protects(dst->id)) {
    // A source inside the destination (or a directory holding one) is never an extra.
    Trace("sync: keeps %s (holds a source)\n", DstPathOf(dst->Name()).c_str());
    return true;
  }
  if (countPass) {
    CountDeletion(level, dst, state);
    return !Aborted();
  }
  // A directory the include patterns only search keeps what they do not take.
  dst->filterState = static_cast<int32_t>(state);
  // The writer is brought into this directory first: on different disks it deletes there, and
  // on one disk it sets the directory's times again after the deletions changed them.
  if (!FlushMkdirQueue()) return false;
  if (!curSrc->alternate) return SendPlain(REQ_DELETE, dst);
  Deleter* deleter = ctx.deleter;
  if (deleter == nullptr) {
    engine->Fatal("Internal Error(deleter)");
    return false;
  }
  DelEntry entry = DelEntry::Of(*dst);
  if (entry.IsDir()) {
    (void)deleter->DeleteDir(level.dstDir, dstPath, entry, state, dstFilter);
  } else {
    (void)deleter->DeleteFileEntry(level.dstDir, dstPath, entry);
  }
  return !Aborted();
}

bool Reader::RestatDest(const Level& level, FileEntry* dst) {
  if (!followLinks) return true;
  // The listing followed links; deletion acts on the entry itself, never on its target.
  EntryInfo own;
  if (!fs->StatAt(level.dstDir, dst->Name(), false, &own, nullptr)) return false;
  dst->kind = own.kind;
  dst->attr = own.attr;
  dst->reparseTag = own.reparseTag;
  dst->size = own.size;
  dst->mtime = own.writeTime;
  dst->id = own.id;
  dst->linkCount = own.linkCount;
  return true;
}

void Reader::ProcessDirs(Level& level, const std::vector<FileEntry*>& dirs) {
  CopyMode mode = plan.req.mode;
  for (FileEntry* e : dirs) {
    if (Aborted()) return;
    bool isLink = e->IsReparse() && !followLinks;
    // A destination inside this source is never walked: the copy must not contain itself.
    if (curSrc->dstInside && e->id == plan.dst.id) continue;
    bool exists = (e->state & kEntryExistsAtDest) != 0;
    if ((delPass || mode == CopyMode::Exist) && !exists) continue;

    Count(Total::readDirs, 1);
    // Move: a directory goes only when nothing below it was filtered out or kept.
    int64_t keptBefore = mode == CopyMode::Move ? Totals().Get(Total::filterSrcSkips) +
                                                      Totals().Get(Total::moveKeepFiles)
                                                : 0;
    const std::pair<size_t, size_t> before = AddDirPaths(e->Name());
    e->entrySeq = ++entrySeq;

    MkdirItem item;
    item.entry = e;
    item.parent = &level.srcDir;
    item.srcPathLen = srcPath.size();
    item.readExtra = realPass && plan.aclCopy;
    item.create = !exists && !delPass;
    item.isLink = isLink;
    size_t myIndex = mkdirQueVec.size();
    mkdirQueVec.push_back(item);
    // A directory the destination already has, with equal times and name, waits in the queue
    // until something inside needs it: if nothing does, it is up to date and counted as
    // skipped. The directory a source names is no subdirectory and is always entered; Move
    // keeps the eager request too: the move list follows what the writer was sent.
    bool namedSource = level.depth == 0 && !level.onlyName.empty();
    bool upToDate = exists && !delPass && !isLink && !item.readExtra && !namedSource &&
                    mode != CopyMode::Move &&
                    (e->state & (kEntryDirTimesEqual | kEntryCaseDiffers)) == kEntryDirTimesEqual;
    if (e->filterState == static_cast<int32_t>(FilterResult::kIncluded) &&
        (isLink || !skipEmptyDirs) && !upToDate) {
      (void)FlushMkdirQueue();
    }

    if (!isLink && !Aborted()) {
      WalkChild(level, e, exists);
      if (mkdirQueVec.size() <= myIndex && !Aborted()) (void)SendPlain(REQ_DIR_END, nullptr);
    }
    bool sent = mkdirQueVec.size() <= myIndex;
    if (!sent) {
      // Nothing inside needed it.
      Count(Total::skipDirs, 1);
      mkdirQueVec.resize(myIndex);
    }
    DropDirPaths(before);
    // Only a directory the writer was sent can go, once it reports the copy there; one that
    // must stay still takes that report.
    if (mode == CopyMode::Move && sent && !Aborted()) {
      bool keep =
          Totals().Get(Total::filterSrcSkips) + Totals().Get(Total::moveKeepFiles) != keptBefore;
      if (!AddToMoveList(e, keep ? MoveList::MoveKept : MoveList::MovePending)) return;
    }
  }
}

void Reader::WalkChild(Level& level, FileEntry* e, bool exists) {
  // The child level lives on the heap: only a few words per level stay on the stack.
  auto child = std::make_unique<Level>();
  if (!OpenChild(level, e, exists, child.get())) return;
  levelIds.push_back(child->id);
  WalkLevel(*child);
  levelIds.pop_back();
  // Only restore the open list's directory after the child level has used it.
  openDir = &level.srcDir;
}

std::pair<size_t, size_t> Reader::AddDirPaths(std::string_view name) {
  std::pair<size_t, size_t> before(srcPath.size(), dstPath.size());
  srcPath.append(name);
  srcPath += '/';
  dstPath.append(name);
  dstPath += '/';
  return before;
}

void Reader::DropDirPaths(std::pair<size_t, size_t> before) {
  srcPath.resize(before.first);
  dstPath.resize(before.second);
}

[[gnu::noinline]] bool Reader::OpenChild(Level& level, FileEntry* e, bool exists, Level* child) {
  child->depth = level.depth + 1;
  child->filterState = static_cast<FilterResult>(e->filterState);
  child->dstKnown = level.dstKnown;
  child->dstNoDelete = level.dstNoDelete;
  SysErr err;
  // The walk recurses once per level: it stops at a fixed depth, and before it has used
  // most of the thread's stack (instrumented builds take several times more per level).
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  size_t stackUsed = walkStackTop > here ? static_cast<size_t>(walkStackTop - here) : 0;
  if (child->depth > kMaxWalkDepth || stackUsed > kWalkStackBudget) {
    Count(Total::rErrDirs, 1);
    Report("FindFirstFileEx(too deep)", srcPath, kErrNoSysText, SysErr());
    return false;
  }
  if (!fs->OpenDir(level.srcDir, e->Name(), followLinks, &child->srcDir, &err)) {
    Count(Total::rErrDirs, 1);
    Report("FindFirstFileEx", srcPath, 0, err);
    return false;
  }
  EntryInfo self;
  if (fs->StatHandle(child->srcDir, &self, nullptr)) child->id = self.id;
  // A followed link back to a directory being walked would never end.
  if (std::find(levelIds.begin(), levelIds.end(), child->id) != levelIds.end()) {
    Count(Total::rErrDirs, 1);
    Report("FindFirstFileEx(loop)", srcPath, kErrNoSysText, SysErr());
    return false;
  }
  if (child->dstKnown && exists && e->dupNo == 0 && level.dstDir.IsOpen()) {
    // Opened and listed with the child's source listing.
    child->dstPending = true;
    child->dstParent = &level.dstDir;
    child->dstName = std::string(e->Name());
    child->dstFollow = followLinks;
  }
  return true;
}

bool Reader::FlushMkdirQueue() {
  for (const MkdirItem& item : mkdirQueVec) {
    if (!SendDirRequest(item)) return false;
  }
  mkdirQueVec.clear();
  return true;
}

bool Reader::SendDirRequest(const MkdirItem& item) {
  int32_t cmd = item.create ? REQ_MKDIR : REQ_INTODIR;
  FileEntry* e = item.entry;
  if (!item.readExtra) return SendPlain(cmd, e);

  std::string path(srcPath.data(), std::min(item.srcPathLen, srcPath.size()));
  bool logAclErrors = (plan.req.flags & CF_ACLERR_LOG) != 0;
  std::string acl;
  std::string ea;
  SysErr err;
  if (!fs->ReadExtraAt(*item.parent, e->Name(), ExtraKind::kSecurity, &acl, &err) ||
      !fs->ReadExtraAt(*item.parent, e->Name(), ExtraKind::kEa, &ea, &err)) {
    acl.clear();
    ea.clear();
    if (logAclErrors && !Report("BackupRead(DirACL/EADATA)", path, 0, err)) return false;
  }
  e->aclSize = static_cast<int32_t>(acl.size());
  e->eaSize = static_cast<int32_t>(ea.size());
  e->reparseSize = 0;
  // Security and EA blocks travel back to back in one request; aclSize / eaSize split them.
  std::string blocks = acl + ea;
  bool tooBig = false;
  if (!SendWithData(cmd, e, blocks, &tooBig)) return false;
  if (!tooBig) return true;
  e->aclSize = e->eaSize = 0;
  if (logAclErrors && !Report("Too big acl/ead/rep(DIR)", path, kErrNoSysText, SysErr())) {
    return false;
  }
  return SendPlain(cmd, e);
}

}  // namespace trx
