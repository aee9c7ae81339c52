// The delete walk: DeleteDir over a whole tree with an explicit stack (trees deeper than the
// thread's stack, or than PATH_MAX, are deleted too), and the Delete mode's thread.
//
// Each directory is one frame: it is opened (never through a link), listed, its files handed
// to the delete workers (or deleted at once), its subdirectories pushed on the walk's stack of
// directories still to delete (delStatBuf), and after the last of them it is removed from its
// parent, when nothing below was kept.
#include <deque>
#include <vector>

#include "engine/deleter.h"
#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/force_ops.h"
#include "engine/list_lines.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "foundation/tick.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// What one stacked directory costs against the stack's limit besides its name.
constexpr size_t kStackEntryCost = 64;

bool IsZeroId(const FileId& id) { return id.dev == 0 && id.ino == 0; }

}  // namespace

class Deleter::Walk {
 public:
  // With tally the walk only counts: nothing is changed, counted or reported.
  Walk(Deleter& deleter, const FilterSide& filterSide, DeleteTally* counts = nullptr)
      : d(deleter), filter(filterSide), tally(counts) {}

  // Deletes the directory e in parent (parentPath ends in "/"), state its own filter state.
  // True when it is gone (in listing mode: would be).
  bool DeleteDir(const DirHandle& parent, std::string_view parentPath, const DelEntry& e,
                 FilterResult state) {
    path.assign(parentPath);
    Frame top;
    top.parent = &parent;
    top.nameStart = path.size();
    path.append(e.name);
    path.push_back('/');
    top.pathLen = path.size();
    top.self = StackEntryOf(e, state);
    frames.push_back(std::move(top));
    return RunFrames();
  }

  // Deletes what the open directory dir holds (dirPath ends in "/"); the directory stays.
  bool DeleteContents(DirHandle dir, std::string_view dirPath, FilterResult state) {
    path.assign(dirPath);
    Frame top;
    top.dir = std::move(dir);
    top.keepSelf = true;
    top.nameStart = path.size();
    top.pathLen = path.size();
    top.self.state = state;
    frames.push_back(std::move(top));
    RunFrames();
    return errs == 0 && skips == 0 && !d.Aborted();
  }

 private:
  // A directory still to delete: an entry of the stack (delStatBuf).
  struct StackEntry {
    std::string name;
    uint32_t attr = 0;
    uint32_t mode = 0;
    int64_t mtime = 0;
    FileId id;
    FilterResult state = FilterResult::kIncluded;
  };

  // One directory being deleted.
  struct Frame {
    const DirHandle* parent = nullptr;  // holds the directory; null for a kept root
    DirHandle dir;                      // the directory itself while its entries go
    size_t nameStart = 0;               // path[nameStart, pathLen - 1) is its name
    size_t pathLen = 0;                 // path up to and including its "/"
    StackEntry self;                    // its own attributes and filter state (no name)
    bool keepSelf = false;              // a root whose contents only are deleted
    bool started = false;
    size_t stackFirst = 0;  // its subdirectories: stack[stackFirst, stackEnd)
    size_t stackNext = 0;
    size_t stackEnd = 0;
    int errsBefore = 0;  // errs and skips of the walk when it was entered
    int skipsBefore = 0;
  };

  static StackEntry StackEntryOf(const DelEntry& e, FilterResult state) {
    StackEntry s;
    s.name.assign(e.name);
    s.attr = e.attr;
    s.mode = e.mode;
    s.mtime = e.mtime;
    s.id = e.id;
    s.state = state;
    return s;
  }

  std::string_view NameOf(const Frame& f) const {
    return std::string_view(path).substr(f.nameStart, f.pathLen - 1 - f.nameStart);
  }
  // The directory's displayed path without its trailing "/".
  std::string DirPathOf(const Frame& f) const {
    return f.pathLen > 1 ? path.substr(0, f.pathLen - 1) : path.substr(0, f.pathLen);
  }

  bool RunFrames() {
    bool last = false;
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (!f.started) {
        f.started = true;
        f.errsBefore = errs;
        f.skipsBefore = skips;
        Enter(f);
        continue;
      }
      if (f.stackNext < f.stackEnd && !d.Aborted()) {
        // References into a deque stay valid while frames are added behind them.
        const StackEntry& next = stack[f.stackNext++];
        Frame child;
        child.parent = &f.dir;
        child.nameStart = path.size();
        path.append(next.name);
        path.push_back('/');
        child.pathLen = path.size();
        child.self = next;
        child.self.name.clear();
        frames.push_back(std::move(child));
        continue;
      }
      CutStack(f.stackFirst);
      f.dir.Reset();
      last = !d.Aborted() && !f.keepSelf && Finish(f);
      path.resize(f.nameStart);
      frames.pop_back();
    }
    return last && !d.Aborted();
  }

  void CutStack(size_t first) {
    while (stack.size() > first) {
      stackBytes -= kStackEntryCost + stack.back().name.size();
      stack.pop_back();
    }
  }

  // Opens the directory (unless it is a kept root, already open) and deletes its entries.
  void Enter(Frame& f) {
    f.stackFirst = f.stackNext = f.stackEnd = stack.size();
    if (!f.keepSelf) {
      // A link or a mount point is a name for something else: removed, never entered.
      if ((f.self.attr & kAttrReparse) != 0) return;
      std::string_view name = NameOf(f);
      if (d.realPass && tally == nullptr && (f.self.attr & kAttrReadOnly) != 0) {
        // Removing entries needs write and search permission on the directory.
        (void)d.fs->SetModeAt(*f.parent, name, (f.self.mode & kModePermMask) | 0300, nullptr);
      }
      SysErr err;
      if (!d.fs->OpenDir(*f.parent, name, false, &f.dir, &err)) {
        if (tally != nullptr) return;
        ++errs;
        d.Count(Total::dErrDirs, 1);
        (void)d.Report("FindFirstFileEx(del)", DirPathOf(f), err);
        return;
      }
      // The name must still be the directory the listing saw: one swapped for a mount or
      // another directory meanwhile is not emptied.
      EntryInfo self;
      if (!IsZeroId(f.self.id) &&
          (!d.fs->StatHandle(f.dir, &self, &err) || !(self.id == f.self.id))) {
        f.dir.Reset();
        if (tally != nullptr) return;
        ++errs;
        d.Count(Total::dErrDirs, 1);
        (void)d.engine->ReportError("FindFirstFileEx(del)", DirPathOf(f),
                                    kErrNoSysText | kErrModified, SysErr());
        return;
      }
    }
    DeleteEntries(f);
  }

  // Lists the open directory: files go (to the workers or at once), directories are stacked.
  void DeleteEntries(Frame& f) {
    std::vector<EntryInfo> list;
    SysErr err;
    std::string dirPath = path.substr(0, f.pathLen);
    if (!d.fs->ListDir(f.dir, &list, &err)) {
      // Nothing of it is known: the removal below is still tried and reports what stays.
      if (tally != nullptr) return;
      ++errs;
      (void)d.Report("FindNextFile(del)", DirPathOf(f), err);
      return;
    }
    bool workers = tally == nullptr && d.WorkersOn();
    DelBatch batch;
    for (const EntryInfo& info : list) {
      if (d.ctx.speed != nullptr) d.ctx.speed->SpeedWait();
      if (d.Aborted()) break;
      DelEntry e = DelEntry::Of(info);
      bool isDir = info.kind == EntryKind::kDir;
      if (tally != nullptr) ++tally->entries;
      FilterResult state = filter.Match(dirPath, e.name, isDir, e.size, e.mtime, f.self.state);
      if (state == FilterResult::kExcluded) {
        ++skips;
        if (tally == nullptr) d.Count(Total::filterDelSkips, 1);
        continue;
      }
      if (isDir) {
        stackBytes += kStackEntryCost + e.name.size();
        if (stackBytes > d.delStatLimit) {
          d.engine->Fatal("Can't alloc memory(delStatBuf2)");
          break;
        }
        stack.push_back(StackEntryOf(e, state));
        continue;
      }
      if (tally != nullptr) {
        ++tally->deletions;
        continue;
      }
      if (workers && d.QueueFile(f.dir, dirPath, e, &batch)) continue;
      if (d.Aborted()) break;
      if (!d.DeleteFileEntry(f.dir, dirPath, e)) ++errs;
    }
    if (workers) {
      d.WaitBatch(&batch);
      errs += batch.errors;
    }
    f.stackEnd = stack.size();
  }

  // Removes the directory when nothing below was kept and the filters allow it.
  // True when it is gone (or would be).
  bool Finish(const Frame& f) {
    if (f.self.state == FilterResult::kSearchInside || skips != f.skipsBefore) return false;
    uint32_t kind = d.engine->filters.Kind();
    const RunRequest& r = d.plan.req;
    bool filterAllows = kind == 0 || !d.deleteMode || (r.flags & CF_DELDIR_WITH_FILTER) != 0 ||
                        (kind & (kFilterIncludeFiles | kFilterIncludeDirs)) != kFilterIncludeFiles;
    if (!filterAllows) return false;
    if (tally != nullptr) {
      ++tally->deletions;
      return true;
    }
    std::string dirPath = DirPathOf(f);
    bool reparse = (f.self.attr & kAttrReparse) != 0;
    if (d.realPass) {
      uint32_t flags = d.DirRemoveFlags();
      // Something below stays: waiting for the directory to empty would be in vain.
      if (errs != f.errsBefore) flags &= ~kForceWaitEmpty;
      std::string_view name = NameOf(f);
      std::string target(name);
      bool hide = d.wipe && !reparse;
      if (hide) d.HideName(*f.parent, name, &target);
      SysErr err;
      if (!ForceRemoveDir(d.fs, *f.parent, target, flags | d.aclReset | kForceClearAttrs, &err)) {
        if (hide) d.UnhideName(*f.parent, name, target);
        ++errs;
        d.Count(Total::dErrDirs, 1);
        if ((flags & kForceWaitEmpty) != 0 && err.cls == ErrClass::kNotEmpty) d.DropWaitEmpty();
        (void)d.Report("RemoveDirectory", dirPath, err);
        return false;
      }
    }
    if (d.listOn) {
      (void)d.engine->ListLine(
          dirPath, reparse ? (LK_DELETE | LK_DIR | LK_LINK) : (LK_DELETE | LK_DIR), f.self.mtime);
    }
    d.Count(Total::delDirs, 1);
    return true;
  }

  Deleter& d;
  const FilterSide& filter;
  DeleteTally* tally;             // counting only
  std::string path;               // displayed path of the directory being worked on, ending in "/"
  std::deque<Frame> frames;       // the directories being deleted, outermost first
  std::vector<StackEntry> stack;  // delStatBuf: subdirectories still to delete
  size_t stackBytes = 0;
  int errs = 0;   // failures of this walk (this caller's, and its workers')
  int skips = 0;  // entries the filters kept
};

bool Deleter::DeleteDir(const DirHandle& parent, std::string_view parentPath, const DelEntry& e,
                        FilterResult state, const FilterSide& filter) {
  Walk walk(*this, filter);
  return walk.DeleteDir(parent, parentPath, e, state);
}

void Deleter::CountDir(const DirHandle& parent, std::string_view parentPath, const DelEntry& e,
                       FilterResult state, const FilterSide& filter, DeleteTally* tally) {
  Walk walk(*this, filter, tally);
  (void)walk.DeleteDir(parent, parentPath, e, state);
}

void Deleter::DeleteRoot(int index, DeleteTally* tally) {
  const SourceRecord& src = plan.sources[index];
  FilterSide filter;
  filter.Reset(&engine->filters, index, src.baseLen);
  FilterResult top = engine->filters.TopState();
  std::string base = SourceBase(src);
  SysErr err;
  if (!src.includeSelf) {
    // A mount root: what it holds goes, the mount point stays.
    DirHandle dir;
    if (!fs->OpenDir(DirHandle::Cwd(), src.path, true, &dir, &err)) {
      if (tally != nullptr) return;
      Count(Total::dErrDirs, 1);
      (void)Report("FindFirstFileEx(del)", src.path, err);
      return;
    }
    Walk walk(*this, filter, tally);
    (void)walk.DeleteContents(std::move(dir), base, top);
    return;
  }
  // The directory holding the root: the path the user gave up to there may pass links.
  std::string parentPath = base.size() > 1 ? base.substr(0, base.size() - 1) : base;
  DirHandle parent;
  EntryInfo info;
  if (!fs->OpenDir(DirHandle::Cwd(), parentPath, true, &parent, &err) ||
      !fs->StatAt(parent, src.lastComponent, false, &info, &err)) {
    if (tally != nullptr) return;
    Count(Total::dErrDirs, 1);
    (void)Report("FindFirstFileEx(del)", src.path, err);
    return;
  }
  if (tally != nullptr) ++tally->entries;
  info.name = src.lastComponent;
  DelEntry e = DelEntry::Of(info);
  if (info.kind == EntryKind::kDir) {
    // The directory a root names is taken whole; only what it holds is filtered.
    Walk walk(*this, filter, tally);
    (void)walk.DeleteDir(parent, base, e, top);
    return;
  }
  if (filter.Match(base, e.name, false, e.size, e.mtime, top) == FilterResult::kExcluded) {
    if (tally == nullptr) Count(Total::filterDelSkips, 1);
    return;
  }
  if (tally != nullptr) {
    ++tally->deletions;
    return;
  }
  (void)DeleteFileEntry(parent, base, e);
}

bool Deleter::WithinDeleteLimits() {
  DeleteTally tally;
  int count = static_cast<int>(plan.sources.size());
  for (int i = 0; i < count; ++i) {
    if (Aborted()) return false;
    if (!engine->PrepareDeleteRoot(i)) return false;
    DeleteRoot(i, &tally);
  }
  if (Aborted()) return false;
  std::string message = DeleteLimitMessage(plan.req, tally);
  if (message.empty()) return true;
  std::string roots;
  for (const SourceRecord& src : plan.sources) roots += (roots.empty() ? "" : "; ") + src.path;
  (void)engine->Fatal(message, roots);
  return false;
}

void Deleter::Run() {
  int count = static_cast<int>(plan.sources.size());
  bool within = !HasDeleteLimit(plan.req) || WithinDeleteLimits();
  for (int i = 0; within && i < count && !Aborted(); ++i) {
    // Prepared again: an earlier root may have taken this one with it.
    if (!engine->PrepareDeleteRoot(i)) break;
    if (Aborted()) break;
    DeleteRoot(i);
  }
  if (ctx.threads != nullptr) ctx.threads->CloseWorkThreads(nullptr, this);
  // The run's clock stops here: later snapshots show the time the run took.
  engine->endTick.store(Tick64(), std::memory_order_relaxed);
  RunNotifier* notifier = plan.req.notifyWnd;
  if (notifier != nullptr) notifier->PostNotify(plan.req.notifyMsg, NotifyKind::EndNotify);
}

}  // namespace trx
