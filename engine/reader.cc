// The reader thread's frame: set-up, the passes (estimate, then the real one), the sources
// with their REQ_NEWSRC / REQ_ROOTDIR, the end of the run, and the small senders every
// other reader file uses.
#include "engine/reader.h"

#include <algorithm>
#include <cstring>

#include "engine/deleter.h"
#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/reader_verify.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/run_reserve.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "engine/thread_control.h"
#include "engine/volume.h"
#include "foundation/tick.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// At most this many reads of one file are in flight, whatever the settings say.
constexpr int kMaxReadSlots = 64;

bool IsFineVolume(uint32_t flags) { return (flags & (VOL_NTFS | VOL_REFS)) != 0; }

bool IsFineLocalVolume(uint32_t flags) { return IsFineVolume(flags) && (flags & VOL_NETWORK) == 0; }

}  // namespace

Reader::Reader(const RunContext& context)
    : ctx(context),
      engine(context.engine),
      fs(context.engine->fileSys),
      plan(context.engine->plan) {}

Reader::~Reader() = default;

bool Reader::Aborted() const {
  return engine->IsAborted() || (ctx.control != nullptr && ctx.control->IsAborted());
}

LiveTotals& Reader::Totals() const { return *engine->curTotal.load(std::memory_order_relaxed); }

void Reader::Count(Total which, int64_t n) {
  // The counting pass leaves the run's figures to the passes that do the work.
  if (!countPass) Totals().Add(which, n);
}

bool Reader::Report(std::string_view message, std::string_view path, uint32_t flags, SysErr err) {
  // What the counting pass meets, the pass after it meets again and reports.
  if (countPass) return true;
  if (!err.Failed()) flags |= kErrNoSysText;
  return engine->ReportError(message, path, flags, err) == ErrorOutcome::kContinue;
}

std::string Reader::SrcPathOf(std::string_view name) const {
  std::string path = srcPath;
  path.append(name);
  return path;
}

std::string Reader::DstPathOf(std::string_view name) const {
  std::string path = dstPath;
  path.append(name);
  return path;
}

void Reader::Run() {
  if (SetUp()) RunPasses();
  EndOfRun();
}

bool Reader::SetUp() {
  const RunRequest& r = plan.req;
  const ReserveLimits limits = RunReserveLimits(r);
  if (!fileStatBuf.Init(limits.fileStat)) {
    engine->Fatal("Can't alloc memory(fileStatBuf)");
    return false;
  }
  if (!dirStatBuf.Init(limits.dirStat)) {
    engine->Fatal("Can't alloc memory(dirStatBuf)");
    return false;
  }
  if (!dstStatBuf.Init(limits.fileStat)) {
    engine->Fatal("Can't alloc memory(dstStatBuf)");
    return false;
  }
  openList.resize(static_cast<size_t>(std::max(r.maxOpenFiles, 1)));
  openDone = std::make_unique<std::atomic<bool>[]>(openList.size());
  int slots = std::clamp(r.maxOvlNum, 1, kMaxReadSlots);
  fileReadDepth = static_cast<size_t>(slots);
  // Small files keep their own number of reads in flight, one per file.
  slots = std::max(slots, kSmallReadsInFlight);
  readSlots.resize(static_cast<size_t>(slots));
  readSlotBusy.assign(readSlots.size(), false);
  ioQueue = fs->MakeIoQueue(static_cast<uint32_t>(slots));
  syncIo = fs->MakeIoQueue(0);
  followLinks = (r.flags & CF_FOLLOW_REPARSE) != 0;
  if (r.mode == CopyMode::Sync) syncGuard.Build(fs, plan.srcList);
  return true;
}

void Reader::RunPasses() {
  const RunRequest& r = plan.req;
  if (r.mode == CopyMode::Sync && !plan.listing) {
    // Nothing is deleted before it is known that the run does not empty the destination by
    // mistake.
    if (!SourcesNotEmpty()) return;
    if (HasDeleteLimit(r) && !DeletionsWithinLimits()) return;
  }
  // With CF_DEL_SYNC a deletion pass frees the space before the copy pass; an estimate pass
  // deletes nothing, so the deletion pass follows it.
  bool delSync = r.mode == CopyMode::Sync && (r.flags & CF_DEL_SYNC) != 0;
  delPass = delSync && !engine->estimating.load(std::memory_order_relaxed);
  for (;;) {
    bool estimating = engine->estimating.load(std::memory_order_relaxed);
    realPass = !plan.listing && !estimating;
    engine->syncDelPass.store(delPass, std::memory_order_relaxed);
    if (!WalkSources() || Aborted() || (!estimating && !delPass)) return;

    // End of a pass: everything it sent is consumed before the counters switch.
    {
      WaitCondLock guard(ctx.pipeline->ReqCond());
      if (!ctx.pipeline->WaitForConsumeQueue()) return;
    }
    if (r.mode == CopyMode::Move && !FlushMoveList(true)) return;
    if (delPass) {
      Trace("sync(del) -> sync(cp)\n");
      delPass = false;
      delPassDone = true;
      // The copy pass counts these again in full.
      LiveTotals& live = Totals();
      for (Total which : {Total::skipDirs, Total::skipFiles, Total::skipTrans, Total::readDirs,
                          Total::filterSrcSkips}) {
        live.Add(which, -live.Get(which));
      }
    } else {
      Trace("pre -> exec\n");
      engine->curTotal.store(&engine->total, std::memory_order_relaxed);
      engine->execStartTick.store(Tick64(), std::memory_order_relaxed);
      engine->estimating.store(false, std::memory_order_relaxed);
      plan.realPass = !plan.listing;
      delPass = delSync;
    }
    linkIds.clear();
  }
}

bool Reader::WalkSources() {
  const RunRequest& r = plan.req;
  bool composeDest = r.mode != CopyMode::VerifyInfoDisp && r.mode != CopyMode::VerifyInfoCheck;
  for (int i = 0; i < static_cast<int>(plan.sources.size()); ++i) {
    if (Aborted()) return false;
    if (i > 0) {
      // Preparing a source rewrites the plan the writer reads: nothing may be in flight.
      WaitCondLock guard(ctx.pipeline->ReqCond());
      if (!ctx.pipeline->WaitForConsumeQueue()) return false;
    }
    if (!engine->PrepareSource(i, composeDest)) {
      if (Aborted()) return false;
      continue;
    }
    const SourceRecord& src = plan.sources[static_cast<size_t>(i)];
    if (plan.srcMountId != directReadUnitMount) {
      // A unit raised for refused reads holds for the volume that refused them.
      directReadUnit = 0;
      directReadUnitMount = plan.srcMountId;
    }
    {
      WaitCondLock guard(ctx.pipeline->ReqCond());
      ctx.pipeline->SetSameDisk(src.alternate);
      ctx.pipeline->SetReadSize(plan.readSize);
    }
    if (!countPass) {
      if (!SendNewSource(i, src.alternate)) return false;
      if (i == 0 && r.mode != CopyMode::Exist && !SendPlain(REQ_ROOTDIR, nullptr)) return false;
    }
    WalkSource(i);
  }
  return !Aborted();
}

void Reader::WalkSource(int index) {
  const RunRequest& r = plan.req;
  const SourceRecord& src = plan.sources[static_cast<size_t>(index)];
  srcIndex = index;
  curSrc = &src;
  compareOn = r.overwrite != OverwriteRule::Always;
  dupMode = r.dupMode != 0;
  linkDest = (r.flags & CF_LINKDEST) != 0 && (plan.srcVol.flags & VOL_HARDLINKS) != 0 &&
             (plan.dst.vol.flags & VOL_HARDLINKS) != 0;
  skipEmptyDirs = (r.flags & CF_SKIP_EMPTY_DIR) != 0 && engine->filters.Active();
  compareVols.runGrace = plan.timeGrace;
  compareVols.bothFineLocal =
      IsFineLocalVolume(plan.srcVol.flags) && IsFineLocalVolume(plan.dst.vol.flags);
  compareVols.bothFine = IsFineVolume(plan.srcVol.flags) && IsFineVolume(plan.dst.vol.flags);
  compareVols.dstTimeMode = r.dstTimeMode;
  srcFilter.Reset(&engine->filters, index, src.baseLen);
  dstFilter.Reset(&engine->filters, index, plan.dst.path.size());
  srcPath = SourceBase(src);
  dstPath = plan.dst.path;

  SysErr err;
  if (!src.exists) {
    // Prepared sources that are missing are reported here, so the others are still copied.
    EntryInfo info;
    if (!fs->StatAt(DirHandle::Cwd(), src.path, false, &info, &err)) {
      Count(Total::rErrDirs, 1);
      Report("FindFirstFileEx", src.path, 0, err);
      return;
    }
  }

  Level top;
  bool contents = src.lastComponent.empty();
  std::string walked = contents ? src.path : srcPath;
  if (walked.size() > 1 && walked.back() == '/') walked.pop_back();
  if (!fs->OpenDir(DirHandle::Cwd(), walked, true, &top.srcDir, &err)) {
    Count(Total::rErrDirs, 1);
    Report("FindFirstFileEx", walked, 0, err);
    return;
  }
  if (!contents) top.onlyName = src.lastComponent;
  EntryInfo self;
  if (fs->StatHandle(top.srcDir, &self, nullptr)) top.id = self.id;

  top.dstKnown = compareOn || dupMode;
  if (top.dstKnown && plan.dst.exists) {
    // Opened and listed with the top level's source (by the writer when the disks differ).
    top.dstPending = true;
    top.dstName = plan.dst.path;
    if (top.dstName.size() > 1 && top.dstName.back() == '/') top.dstName.pop_back();
    top.dstFollow = true;
  }
  top.filterState = engine->filters.TopState();
  levelIds.assign(1, top.id);
  walkStackTop = static_cast<const char*>(__builtin_frame_address(0));
  WalkLevel(top);
  levelIds.clear();
  mkdirQueVec.clear();
}

void Reader::EndOfRun() {
  if (!Aborted()) {
    // Every read has completed: the read totals are final before the writer catches up.
    engine->walkDone.store(true, std::memory_order_relaxed);
    (void)SendPlain(REQ_EOF, nullptr);
  }
  {
    WaitCondLock guard(ctx.pipeline->ReqCond());
    (void)ctx.pipeline->WaitForConsumeQueue();
  }
  // Everything written has its result now: the sources still listed go (Move).
  if (!Aborted()) (void)FlushMoveList(true);
  CloseOpenList();
  if (ctx.threads != nullptr) ctx.threads->CloseWorkThreads(ctx.openQueue, ctx.deleter);
  NotifyEnd();
}

void Reader::NotifyEnd() {
  // The run's clock stops here: later snapshots show the time the run took.
  ctx.engine->endTick.store(Tick64(), std::memory_order_relaxed);
  RunNotifier* notifier = plan.req.notifyWnd;
  if (notifier != nullptr) notifier->PostNotify(plan.req.notifyMsg, NotifyKind::EndNotify);
}

bool Reader::SendPlain(int32_t cmd, const FileEntry* e) {
  WaitCondLock guard(ctx.pipeline->ReqCond());
  int32_t payload = e != nullptr ? e->copySize : 0;
  ReqHeader* req = ctx.pipeline->AllocReqBuf(payload, 0, 0);
  if (req == nullptr) return false;
  if (e != nullptr) CopyEntryToPayload(*e, req->Payload());
  return ctx.pipeline->SendRequest(cmd, req);
}

bool Reader::SendNewSource(int index, bool sameDisk) {
  WaitCondLock guard(ctx.pipeline->ReqCond());
  ReqHeader* req = ctx.pipeline->AllocReqBuf(sizeof(NewSrcPayload), 0, 0);
  if (req == nullptr) return false;
  NewSrcPayload payload;
  payload.srcIndex = index;
  payload.sameDisk = sameDisk ? 1 : 0;
  std::memcpy(req->Payload(), &payload, sizeof payload);
  return ctx.pipeline->SendRequest(REQ_NEWSRC, req);
}

bool Reader::SendWithData(int32_t cmd, const FileEntry* e, std::string_view bytes, bool* tooBig) {
  *tooBig = false;
  if (bytes.empty()) return SendPlain(cmd, e);
  WaitCondLock guard(ctx.pipeline->ReqCond());
  size_t mark = ctx.pipeline->UsedOffset();
  int64_t want = static_cast<int64_t>(bytes.size());
  ReqHeader* req = ctx.pipeline->AllocReqBuf(e->copySize, want, want);
  if (req == nullptr) return false;
  if (static_cast<size_t>(req->bufSize) < bytes.size()) {
    ctx.pipeline->CancelReqBuf(mark);
    *tooBig = true;
    return true;
  }
  std::memcpy(req->data, bytes.data(), bytes.size());
  req->readSize = static_cast<int32_t>(bytes.size());
  req->offset = 0;
  CopyEntryToPayload(*e, req->Payload());
  return ctx.pipeline->SendRequest(cmd, req);
}

void Reader::BetweenRequests() {
  ctx.speed->SpeedWait();
  if (!ctx.pipeline->BatchNearlyFull()) return;
  WaitCondLock guard(ctx.pipeline->ReqCond());
  (void)ctx.pipeline->HandOverBatch();
}

}  // namespace trx
