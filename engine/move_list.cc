#include "engine/move_list.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/file_entry.h"
#include "engine/force_ops.h"
#include "engine/list_lines.h"
#include "engine/req_pipeline.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"

namespace trx {

struct MoveList::MoveRecord {
  uint64_t entrySeq;
  int64_t size;
  int64_t mtime;
  int32_t moveState;
  uint32_t attr;
  FileId id;
  EntryKind kind;
  uint8_t pad[3];
  uint32_t baseLen;
  uint32_t pathLen;
  int64_t decidedAt;  // MoveDone: the value of decidedDone it took
  // The path bytes and a NUL follow.

  std::string_view Path() const {
    return std::string_view(reinterpret_cast<const char*>(this + 1), pathLen);
  }
  bool IsDir() const { return kind == EntryKind::kDir; }
};

namespace {

constexpr size_t kFirstCommit = 1024 * 1024;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

MoveList::MoveRecord* MoveList::RecordOf(RecordRing::Record* rec) {
  return static_cast<MoveRecord*>(RecordRing::Payload(rec));
}

MoveList::MoveList(const RunContext& context) : ctx(context) {}

bool MoveList::Aborted() const { return ctx.engine->IsAborted(); }

bool MoveList::RealPass() const {
  return !ctx.engine->plan.listing && !ctx.engine->estimating.load(std::memory_order_relaxed);
}

void MoveList::Count(Total which, int64_t n) {
  ctx.engine->curTotal.load(std::memory_order_relaxed)->Add(which, n);
}

// Runs before the reader and the writer exist, so the ring's lock is not needed.
bool MoveList::Init(int64_t maxMoveSize) NO_THREAD_SAFETY_ANALYSIS {
  size_t limit = static_cast<size_t>(maxMoveSize > 0 ? maxMoveSize : kDefaultLimit);
  dirRemoveFlags = kForceWaitEmpty;
  pendingSeq = 0;
  pendingState = 0;
  cursor = nullptr;
  decidedDone = 0;
  decidedBytes = 0;
  syncedDone = -1;
  syncedBytes = 0;
  gatherSinceMs = 0;
  if (moveList.Init(std::min(limit, kFirstCommit), limit)) return true;
  ctx.engine->Fatal("Can't alloc memory(moveList)");
  return false;
}

size_t MoveList::Count() {
  WaitCondLock guard(moveList.Cond());
  return moveList.Count();
}

void MoveList::InternalError() {
  if (Aborted()) return;
  ctx.engine->Fatal("Illegal MoveState (internal error)");
}

// --- adding and reporting --------------------------------------------------------------------

bool MoveList::MoveListAdd(std::string_view path, size_t baseLen, const FileEntry& e,
                           int32_t state) {
  size_t payload = sizeof(MoveRecord) + path.size() + 1;
  for (int attempt = 0;; ++attempt) {
    if (Aborted()) return false;
    bool illegal = false;
    bool noRoom = false;
    {
      WaitCondLock guard(moveList.Cond());
      void* room = moveList.Alloc(payload);
      if (room != nullptr) {
        auto* rec = new (room) MoveRecord{};
        rec->entrySeq = e.entrySeq;
        rec->size = e.size;
        rec->mtime = e.mtime;
        rec->attr = e.attr;
        rec->id = e.id;
        rec->kind = e.kind;
        rec->baseLen = static_cast<uint32_t>(std::min(baseLen, path.size()));
        rec->pathLen = static_cast<uint32_t>(path.size());
        std::memcpy(rec + 1, path.data(), path.size());
        reinterpret_cast<char*>(rec + 1)[path.size()] = '\0';
        if (pendingSeq != 0 && pendingSeq == e.entrySeq) {
          // The writer was quicker than the reader.
          illegal = state == MoveReadFailed && pendingState == MoveDone;
          if (state != MoveKept && !illegal) state = pendingState;
          pendingSeq = 0;
        } else if (state == MoveKept) {
          // Its report is still to come: it must find the record, or it would stay pending
          // and hold every later early report back for good.
          state = MoveKeptUnreported;
        }
        rec->moveState = state;
        if (state == MoveDone) {
          rec->decidedAt = ++decidedDone;
          decidedBytes += std::max<int64_t>(rec->size, 0);
        }
        moveList.Cond().Notify();
      } else {
        // Not even an empty list holds it, or emptying it did not help.
        noRoom = moveList.Count() == 0 || attempt > 0;
      }
      if (room != nullptr && !illegal) break;
    }
    // Errors are reported with the list's lock released: reporting may wait for the controller.
    if (illegal) {
      InternalError();
      return false;
    }
    if (noRoom) {
      ctx.engine->Fatal("Can't alloc memory(moveList)");
      return false;
    }
    // Full: delete what is decided, waiting for the writer's results, then try again.
    if (!MoveListFlush(true)) return false;
  }
  return Flush(false, true);
}

void MoveList::MoveListReport(uint64_t entrySeq, int32_t state) {
  // The error is reported with the list's lock released: reporting may wait for the controller.
  if (!TakeReport(entrySeq, state)) InternalError();
}

bool MoveList::TakeReport(uint64_t entrySeq, int32_t state) {
  WaitCondLock guard(moveList.Cond());
  for (;;) {
    if (Aborted()) return true;
    // Reports come in the order records are added: start behind the last match.
    RecordRing::Record* start = cursor != nullptr ? cursor : moveList.Oldest();
    RecordRing::Record* found = nullptr;
    for (RecordRing::Record* r = start; r != nullptr && found == nullptr; r = moveList.Next(r)) {
      if (RecordOf(r)->entrySeq == entrySeq) found = r;
    }
    for (RecordRing::Record* r = moveList.Oldest(); r != start && found == nullptr;
         r = moveList.Next(r)) {
      if (RecordOf(r)->entrySeq == entrySeq) found = r;
    }
    if (found != nullptr) {
      MoveRecord* rec = RecordOf(found);
      cursor = found;
      // Reading failed after data was sent: the writer cannot have made a good copy.
      if (rec->moveState == MoveReadFailed && state == MoveDone) return false;
      // A directory that must stay takes its report and stays.
      if (rec->moveState == MoveKeptUnreported) {
        rec->moveState = MoveKept;
      } else if (rec->moveState != MoveKept) {
        rec->moveState = state;
      }
      if (rec->moveState == MoveDone) {
        rec->decidedAt = ++decidedDone;
        decidedBytes += std::max<int64_t>(rec->size, 0);
      }
      moveList.Cond().Notify();
      return true;
    }
    if (pendingSeq == 0) {
      pendingSeq = entrySeq;
      pendingState = state;
      return true;
    }
    // Another early report is held: its record comes first.
    (void)moveList.Cond().Wait(kReportWaitMs);
  }
}

// --- flushing --------------------------------------------------------------------------------

bool MoveList::MoveListFlush(bool force) { return Flush(force, false); }

bool MoveList::Flush(bool force, bool afterAdd) {
  const bool serial = (ctx.engine->plan.req.flags & CF_SERIAL_MOVE) != 0;
  bool gather = false;
  {
    WaitCondLock guard(moveList.Cond());
    if (moveList.Count() == 0) return !Aborted();
    if (!force && !serial && !moveList.IsShort()) return true;
    // A serial round that follows the reader's next entry gathers copies for one flush. One
    // called while the reader is inside a long file, a forced one, or one that must make room
    // flushes what it needs: no stream of entries comes to share the flush.
    gather = afterAdd && serial && !moveList.IsShort();
  }
  for (int round = 0;; ++round) {
    if (Aborted()) return false;
    if (round > 0) {
      WaitCondLock guard(moveList.Cond());
      RecordRing::Record* oldest = moveList.Oldest();
      int32_t state = oldest != nullptr ? RecordOf(oldest)->moveState : 0;
      // Wait only while the oldest record still waits for its result.
      if (state == MovePending || state == MoveReadFailed || state == MoveKeptUnreported) {
        (void)moveList.Cond().Wait(kFlushWaitMs);
      }
    }
    FlushRound(gather);
    {
      WaitCondLock guard(moveList.Cond());
      if (moveList.Count() == 0) return !Aborted();
      if (!force && (serial || !moveList.IsShort())) return !Aborted();
    }
    LetWriterCatchUp();
  }
}

size_t MoveList::FlushRound(bool gather) {
  const bool real = RealPass();
  size_t removed = 0;
  bool synced = false;
  WaitCondLock guard(moveList.Cond());
  for (;;) {
    if (Aborted()) break;
    RecordRing::Record* oldest = moveList.Oldest();
    if (oldest == nullptr) break;
    MoveRecord* rec = RecordOf(oldest);
    int32_t state = rec->moveState;
    // Records leave in order: a source never goes before the ones added ahead of it.
    if (state == MovePending || state == MoveReadFailed || state == MoveKeptUnreported) break;
    if (state == MoveDone) {
      if (real && rec->decidedAt > syncedDone) {
        // Its copy was finished after the volume was last flushed: flush it first, once per
        // round; what was finished after that flush began waits for the next round.
        if (synced) break;
        if (gather && !SyncDue()) break;
        synced = true;
        int64_t decided = decidedDone;
        int64_t bytes = decidedBytes;
        gatherSinceMs = 0;
        moveList.Cond().UnLock();
        bool ok = SyncDestination();
        moveList.Cond().Lock();
        if (ok) {
          syncedDone = decided;
          syncedBytes = bytes;
        }
      }
      // A copy that may not be on stable storage yet keeps its source.
      bool unsynced = real && rec->decidedAt > syncedDone;
      // The record stays in place while the lock is released: only this thread removes or
      // adds records, and the writer only changes the states of records still waiting.
      moveList.Cond().UnLock();
      DeleteMoveSource(*rec, unsynced);
      if (ctx.speed != nullptr) ctx.speed->SpeedWait();
      moveList.Cond().Lock();
    }
    // MoveFailed and MoveKept: dropped, the source stays.
    if (cursor == oldest) cursor = nullptr;
    moveList.RemoveOldest();
    moveList.Cond().Notify();
    ++removed;
  }
  return removed;
}

bool MoveList::SyncDue() {
  const int64_t copies = decidedDone - std::max<int64_t>(syncedDone, 0);
  if (copies >= kSyncBatchCopies || decidedBytes - syncedBytes >= kSyncBatchBytes) return true;
  const uint64_t now = NowMs();
  if (gatherSinceMs == 0) {
    gatherSinceMs = now;
    return false;
  }
  return now - gatherSinceMs >= kSyncBatchMs;
}

bool MoveList::SyncDestination() {
  SysErr err;
  if (!dstRoot.IsOpen()) {
    std::string root = ctx.engine->plan.dst.path;
    if (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!ctx.engine->fileSys->OpenDir(DirHandle::Cwd(), root, true, &dstRoot, &err)) {
      syncErr = err;
      return false;
    }
  }
  if (!ctx.engine->fileSys->SyncVolume(dstRoot, &err)) {
    syncErr = err;
    return false;
  }
  return true;
}

void MoveList::LetWriterCatchUp() {
  ReqPipeline* pipe = ctx.pipeline;
  if (pipe == nullptr) return;
  WaitCondLock guard(pipe->ReqCond());
  // On one disk the reader's batch is only written once handed over: the results waited for
  // may be in it.
  if (pipe->SameDisk() && pipe->BatchCount() > 0) {
    (void)pipe->HandOverBatch();
    return;
  }
  // With perfect verification the results may wait for sources the reader is to read again.
  (void)pipe->ServeDigestWork();
  pipe->Notify();
}

// --- deleting a source -----------------------------------------------------------------------

bool MoveList::OpenParent(const MoveRecord& rec, const DirHandle** parent, std::string_view* name,
                          SysErr* err) {
  FileSys* fs = ctx.engine->fileSys;
  std::string_view path = rec.Path();
  std::string_view base = path.substr(0, rec.baseLen);
  std::string_view rel = path.substr(rec.baseLen);
  if (rel.empty()) return false;  // never a walked directory itself
  if (!baseDir.IsOpen() || base != cachedBase) {
    cachedNames.clear();
    cachedDirs.clear();
    baseDir.Reset();
    cachedBase.assign(base);
    std::string dir(base);
    // The walked source directory, as the user named it (and as the reader opened it).
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (!fs->OpenDir(DirHandle::Cwd(), dir, true, &baseDir, err)) {
      cachedBase.clear();
      return false;
    }
  }
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    size_t slash = rel.find('/', from);
    if (slash == std::string_view::npos) break;
    if (slash > from) parts.push_back(rel.substr(from, slash - from));
    from = slash + 1;
  }
  *name = rel.substr(from);
  size_t same = 0;
  while (same < parts.size() && same < cachedNames.size() && cachedNames[same] == parts[same]) {
    ++same;
  }
  cachedNames.resize(same);
  cachedDirs.resize(same);
  // Every directory below the walked one is opened without following a link: one planted in
  // the path since the walk is never gone through.
  for (size_t i = same; i < parts.size(); ++i) {
    const DirHandle& at = i == 0 ? baseDir : cachedDirs[i - 1];
    DirHandle next;
    if (!fs->OpenDir(at, parts[i], false, &next, err)) {
      cachedNames.resize(i);
      cachedDirs.resize(i);
      return false;
    }
    cachedNames.emplace_back(parts[i]);
    cachedDirs.push_back(std::move(next));
  }
  *parent = parts.empty() ? &baseDir : &cachedDirs.back();
  return true;
}

void MoveList::DeleteMoveSource(const MoveRecord& rec, bool unsynced) {
  Tarvonix& engine = *ctx.engine;
  const RunRequest& r = engine.plan.req;
  const bool real = RealPass();
  const bool isDir = rec.IsDir();
  const bool isLink = (rec.attr & kAttrReparse) != 0 && (r.flags & CF_FOLLOW_REPARSE) == 0;
  const std::string_view path = rec.Path();
  const char* label = isDir ? "RemoveDirectory(move)" : "DeleteFile(move)";
  auto fail = [&](uint32_t flags, SysErr err) {
    Count(isDir ? Total::dErrDirs : Total::dErrFiles, 1);
    if (!err.Failed()) flags |= kErrNoSysText;
    (void)engine.ReportError(label, path, flags, err);
  };

  if (real) {
    if (unsynced) {
      fail(0, syncErr);  // the flush of the destination failed
      return;
    }
    FileSys* fs = engine.fileSys;
    const DirHandle* parent = nullptr;
    std::string_view name;
    SysErr err;
    if (!OpenParent(rec, &parent, &name, &err)) {
      fail(0, err);
      return;
    }
    EntryInfo now;
    if (!fs->StatAt(*parent, name, false, &now, &err)) {
      fail(0, err);
      return;
    }
    // Only what was copied is deleted: the same entry, and a file as it was when read.
    bool same = now.kind == rec.kind && now.id == rec.id;
    if (same && rec.kind == EntryKind::kFile) {
      same = now.size == rec.size && now.writeTime == rec.mtime;
    }
    if (!same) {
      fail(kErrModified, SysErr());
      return;
    }
    uint32_t escalate = static_cast<uint32_t>(r.aclReset) | kForceClearAttrs;
    if (isDir) {
      uint32_t flags = escalate | dirRemoveFlags;
      if (!ForceRemoveDir(fs, *parent, name, flags, &err)) {
        // Waiting for a directory to empty helps only once: later removals do not wait.
        if ((flags & kForceWaitEmpty) != 0 && err.cls == ErrClass::kNotEmpty) {
          dirRemoveFlags &= ~kForceWaitEmpty;
        }
        fail(0, err);
        return;
      }
      // Handles of the removed directory (and below it) must not be used again.
      size_t depth = 0;
      for (char c : path.substr(rec.baseLen)) depth += c == '/' ? 1 : 0;
      if (cachedNames.size() > depth) {
        cachedNames.resize(depth);
        cachedDirs.resize(depth);
      }
    } else if (!ForceDeleteFile(fs, *parent, name, escalate, &err)) {
      fail(0, err);
      return;
    }
  }

  if (isDir) {
    Count(Total::delDirs, 1);
    engine.ListLine(path, LK_DELETE | LK_DIR | (isLink ? LK_LINK : 0), rec.mtime, -1);
    return;
  }
  Count(Total::delFiles, 1);
  Count(Total::delTrans, rec.size);
  engine.ListLine(path, LK_DELETE | (isLink ? LK_LINK : 0), rec.mtime, rec.size);
}

}  // namespace trx
