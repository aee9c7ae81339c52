// The deleter's set-up, its delete workers and the deletion of one file (with the wipe).
#include "engine/deleter.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/file_entry.h"
#include "engine/force_ops.h"
#include "engine/list_lines.h"
#include "engine/run_reserve.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "engine/wipe.h"
#include "foundation/random_bytes.h"

namespace trx {

DelEntry DelEntry::Of(const EntryInfo& info) {
  DelEntry e;
  e.name = info.name;
  e.attr = info.attr;
  e.reparseTag = info.reparseTag;
  DropPlainReparseMark(&e.attr, &e.reparseTag);
  e.size = info.size;
  e.mtime = info.writeTime;
  e.id = info.id;
  e.linkCount = info.linkCount;
  e.mode = info.mode;
  e.kind = info.kind;
  return e;
}

DelEntry DelEntry::Of(const FileEntry& entry) {
  DelEntry e;
  e.name = entry.Name();
  e.attr = entry.attr;
  e.reparseTag = entry.reparseTag;
  e.size = entry.size;
  e.mtime = entry.mtime;
  e.id = entry.id;
  e.linkCount = entry.linkCount;
  e.mode = entry.mode;
  e.kind = entry.kind;
  return e;
}

Deleter::Deleter(const RunContext& context)
    : ctx(context),
      engine(context.engine),
      fs(context.engine->fileSys),
      plan(context.engine->plan) {
  // Seeded once from the system's random source; only the wiping thread draws from it.
  nameRandom.seed(RandomU64());
}

Deleter::~Deleter() = default;

// Init and Release run while no worker or deleter does, which the analysis cannot see.
bool Deleter::Init() NO_THREAD_SAFETY_ANALYSIS {
  const RunRequest& r = plan.req;
  deleteMode = r.mode == CopyMode::Delete;
  // Delete has no estimate pass, and Sync deletes only outside its estimate pass (the real
  // pass follows it in the same run): only listing keeps it from changing anything.
  realPass = !plan.listing;
  listOn = plan.listOutput;
  wipe = deleteMode && (r.flags & (CF_WIPE_DEL | CF_WIPE_NSA)) != 0;
  aclReset = static_cast<uint32_t>(r.aclReset);
  dirRemoveFlags.store(kForceWaitEmpty, std::memory_order_relaxed);
  delStatLimit = std::max<size_t>(kDelStatStep, RunReserveLimits(r).delStat);
  delCond.Init();
  taken = 0;
  if (!pool.Init(std::max(r.maxOpenFiles, 1))) {
    engine->Fatal("Can't alloc memory(DelDat)");
    return false;
  }
  if (wipe && realPass) {
    WipeParams p;
    p.unit = std::max<uint32_t>(plan.dst.vol.sectorSize, 512);
    p.maxOvlNum = std::max(r.maxOvlNum, 1);
    p.maxOvlSize = r.maxOvlSize > 0 ? r.maxOvlSize : (1 << 20);
    p.bufSize = r.bufSize;
    p.writeSize = plan.writeSize;
    p.minSize = plan.dst.minSize;
    p.threePasses = (r.flags & CF_WIPE_NSA) != 0;
    p.sysRandom = (r.flags & CF_WIPE_SYSRANDOM) != 0;
    p.osBuf = (r.flags & CF_WRITE_OSBUF) != 0;
    p.overlapped =
        plan.overlapped && ((r.flags & CF_SDCARD_OVL) != 0 || (plan.dst.vol.flags & VOL_CARD) == 0);
    wiper = std::make_unique<Wiper>(fs, *ctx.control, *ctx.speed);
    if (!wiper->PrepareWipeData(p)) {
      engine->Fatal("Can't alloc memory(mainBuf)");
      return false;
    }
  }
  return true;
}

void Deleter::Release() NO_THREAD_SAFETY_ANALYSIS {
  (void)pool.Init(0);
  taken = 0;
  if (wiper != nullptr) wiper->Release();
  wiper.reset();
}

bool Deleter::StartWorkers(int count, uint32_t volFlags, SysErr* err) {
  workersRun.store(true, std::memory_order_relaxed);
  int n = std::clamp(count, 1, kMaxDeleteWorkers);
  for (int i = 0; i < n; ++i) {
    if (!ctx.threads->Start(
            ThreadRole::kDeleteWorker, volFlags, [this] { WorkerLoop(); }, err)) {
      return false;
    }
    workerCount.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

bool Deleter::Aborted() const { return engine->IsAborted(); }

bool Deleter::WorkersOn() const {
  return !wipe && realPass && workersRun.load(std::memory_order_relaxed) &&
         workerCount.load(std::memory_order_relaxed) > 0;
}

LiveTotals& Deleter::Totals() const { return *engine->curTotal.load(std::memory_order_relaxed); }

void Deleter::Count(Total which, int64_t n) { Totals().Add(which, n); }

bool Deleter::Report(std::string_view message, std::string_view path, SysErr err) {
  uint32_t flags = err.Failed() ? 0 : kErrNoSysText;
  return engine->ReportError(message, path, flags, err) == ErrorOutcome::kContinue;
}

void Deleter::DropWaitEmpty() {
  dirRemoveFlags.fetch_and(~kForceWaitEmpty, std::memory_order_relaxed);
}

// --- the delete workers ------------------------------------------------------------------------

bool Deleter::QueueFile(const DirHandle& dir, std::string_view dirPath, const DelEntry& e,
                        DelBatch* batch) {
  WaitCondLock guard(delCond);
  DelDat* rec = nullptr;
  while ((rec = pool.TakeFree()) == nullptr) {
    if (Aborted() || !workersRun.load(std::memory_order_relaxed)) return false;
    delCond.Wait(kWaitStepMs, WaitSet::kOwner);
  }
  rec->path.assign(dirPath);
  rec->path.append(e.name);
  rec->dirLen = static_cast<int32_t>(dirPath.size());
  rec->dir = &dir;
  rec->batch = batch;
  rec->attr = e.attr;
  rec->reparseTag = e.reparseTag;
  rec->size = e.size;
  rec->mtime = e.mtime;
  rec->id = e.id;
  rec->linkCount = e.linkCount;
  rec->kind = e.kind;
  ++batch->outstanding;
  (void)pool.PutUsed(rec);
  // Any one worker can take it; waking all ten for one file only makes them fight for the lock.
  delCond.NotifyOne(WaitSet::kMain);
  return true;
}

void Deleter::WaitBatch(DelBatch* batch) {
  std::vector<DelDat> orphans;
  WaitCondLock guard(delCond);
  while (batch->outstanding > 0) {
    bool aborted = Aborted();
    if (aborted || !workersRun.load(std::memory_order_relaxed)) {
      // Records nobody has taken yet are taken back: dropped after an abort, deleted here
      // when the workers have stopped. One a worker holds still refers to the caller's
      // directory handle, so that one is waited for.
      for (DelDat* rec = pool.First(TRecycleListEx<DelDat>::kUsedList); rec != nullptr;) {
        DelDat* next = pool.Next(rec);
        if (rec->batch == batch) {
          if (!aborted) orphans.push_back(*rec);
          rec->batch = nullptr;
          rec->dir = nullptr;
          (void)pool.PutFree(rec);
          --batch->outstanding;
        }
        rec = next;
      }
      delCond.Notify(WaitSet::kOwner);
      if (!orphans.empty()) {
        // Counted aside: a worker still finishing a record of this batch adds to its errors
        // under the lock meanwhile.
        int orphanErrors = 0;
        delCond.UnLock();
        for (const DelDat& rec : orphans) {
          std::string_view path(rec.path);
          size_t dirLen = static_cast<size_t>(rec.dirLen);
          if (!DeleteOne(*rec.dir, path.substr(0, dirLen), path.substr(dirLen), rec)) {
            ++orphanErrors;
          }
        }
        orphans.clear();
        delCond.Lock();
        batch->errors += orphanErrors;
      }
      if (batch->outstanding == 0) break;
    }
    delCond.Wait(kWaitStepMs, WaitSet::kOwner);
  }
}

void Deleter::WorkerLoop() {
  WaitCondLock guard(delCond);
  while (workersRun.load(std::memory_order_relaxed) && !Aborted()) {
    DelDat* rec = pool.TakeUsed();
    if (rec == nullptr) {
      delCond.Wait(kWaitStepMs);
      continue;
    }
    ++taken;
    delCond.UnLock();
    std::string_view path(rec->path);
    size_t dirLen = static_cast<size_t>(rec->dirLen);
    bool ok = DeleteOne(*rec->dir, path.substr(0, dirLen), path.substr(dirLen), *rec);
    delCond.Lock();
    --taken;
    if (!ok) ++rec->batch->errors;
    --rec->batch->outstanding;
    rec->batch = nullptr;
    rec->dir = nullptr;
    (void)pool.PutFree(rec);
    // A free record and a finished file concern the threads that queue and wait: the owners.
    delCond.Notify(WaitSet::kOwner);
  }
}

void Deleter::WaitIdle() {
  WaitCondLock guard(delCond);
  while ((pool.Count(TRecycleListEx<DelDat>::kUsedList) > 0 || taken > 0) && !Aborted()) {
    delCond.Wait(kWaitStepMs, WaitSet::kOwner);
  }
}

void Deleter::StopWorkers() {
  workersRun.store(false, std::memory_order_relaxed);
  WakeAll();
}

void Deleter::WakeAll() {
  WaitCondLock guard(delCond);
  delCond.Notify(WaitSet::kMain);
  delCond.Notify(WaitSet::kOwner);
}

int Deleter::FreeCount() {
  WaitCondLock guard(delCond);
  return pool.Count(TRecycleListEx<DelDat>::kFreeList);
}

int Deleter::PendingCount() {
  WaitCondLock guard(delCond);
  return pool.Count(TRecycleListEx<DelDat>::kUsedList);
}

// --- one file ----------------------------------------------------------------------------------

bool Deleter::DeleteFileEntry(const DirHandle& parent, std::string_view parentPath,
                              const DelEntry& e) {
  DelDat item;
  item.attr = e.attr;
  item.reparseTag = e.reparseTag;
  item.size = e.size;
  item.mtime = e.mtime;
  item.id = e.id;
  item.linkCount = e.linkCount;
  item.kind = e.kind;
  return DeleteOne(parent, parentPath, e.name, item);
}

void Deleter::HideName(const DirHandle& dir, std::string_view name, std::string* target) {
  std::string renamed;
  // A failed rename is no reason to keep the entry: it is then removed under its old name.
  if (RenameRandom(fs, dir, name, nameRandom, &renamed, nullptr)) {
    *target = std::move(renamed);
  } else {
    target->assign(name);
  }
}

void Deleter::UnhideName(const DirHandle& dir, std::string_view name, const std::string& target) {
  if (target == name) return;
  (void)fs->RenameEntry(dir, target, dir, name, false, nullptr);
}

bool Deleter::DeleteOne(const DirHandle& dir, std::string_view dirPath, std::string_view name,
                        const DelDat& item) {
  bool reparse = (item.attr & kAttrReparse) != 0;
  bool wiping = wipe && !reparse;
  std::string path(dirPath);
  path.append(name);

  if (realPass) {
    std::string target(name);
    if (wiping) {
      // Only a regular file has data to overwrite; special files and empty files go as they are.
      if (item.size > 0 && item.kind == EntryKind::kFile) {
        WipeFailure failure;
        if (!wiper->WriteRandomData(dir, name, item.id, item.size, aclReset, &Totals(), &failure)) {
          if (Aborted()) return false;
          Count(Total::wErrFiles, 1);
          if (failure.step != nullptr) {
            if (!Report(failure.step, path, failure.err)) return false;
          }
          if (failure.changed) {
            (void)engine->ReportError("WriteRandomData(delete)", path, kErrNoSysText | kErrModified,
                                      SysErr());
          } else {
            (void)Report("WriteRandomData(delete)", path, failure.err);
          }
          return false;
        }
        Count(Total::writeFiles, 1);
      }
      HideName(dir, name, &target);
    }
    SysErr err;
    if (!ForceDeleteFile(fs, dir, target, aclReset | kForceClearAttrs, &err)) {
      if (wiping) UnhideName(dir, name, target);
      Count(Total::dErrFiles, 1);
      Count(Total::dErrTrans, item.size);
      (void)Report("DeleteFile", path, err);
      return false;
    }
  } else if (wiping) {
    Count(Total::writeFiles, 1);
    int64_t passes = (plan.req.flags & CF_WIPE_NSA) != 0 ? 3 : 1;
    Count(Total::writeTrans, item.size * passes);
  }
  if (listOn) {
    (void)engine->ListLine(path, reparse ? (LK_DELETE | LK_LINK) : LK_DELETE, item.mtime,
                           item.size);
  }
  Count(Total::delFiles, 1);
  Count(Total::delTrans, item.size);
  return true;
}

}  // namespace trx
