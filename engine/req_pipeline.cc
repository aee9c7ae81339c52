#include "engine/req_pipeline.h"

#include <algorithm>
#include <new>

#include "engine/byte_units.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// List ids kept in ReqHeader::listId, so that a request can be checked for being where the
// protocol says it is.
constexpr uint32_t kNoList = 0;
constexpr uint32_t kUnsentList = 1;
constexpr uint32_t kWriterList = 2;
constexpr uint32_t kBatchList = 3;
constexpr uint32_t kDigestList = 4;
constexpr uint32_t kInFlightList = 5;

// Files at most this large are read in one piece: splitting them gains nothing.
constexpr int64_t kSplitMinFile = 512 * kKiB;
constexpr int64_t kMaxSplitWays = 20;

size_t RegionRoundDown(size_t n, size_t unit) { return n / unit * unit; }

bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

int64_t FloorPowerOfTwo(int64_t n) {
  int64_t p = 1;
  while (p <= n / 2) p *= 2;
  return p;
}

}  // namespace

size_t RingSizeFor(const PipelineParams& params) {
  if (params.listing) return ReqPipeline::kListingRingSize;
  int64_t bufSize = std::max<int64_t>(params.bufSize, 0);
  int64_t perRound =
      static_cast<int64_t>(std::max(params.maxOvlNum, 1)) * std::max<int64_t>(params.maxOvlSize, 0);
  // Room for the alignment gaps and headers of a full ring of requests.
  int64_t slack = perRound > 0 ? bufSize / perRound * 4096 : 0;
  return RoundUpTo<size_t>(static_cast<size_t>(bufSize + slack + 16384), 4096);
}

int64_t IoUnitFor(const PipelineParams& params, int64_t readSize, int32_t waitLv,
                  int64_t fileSize) {
  int64_t unit = readSize;
  if (waitLv != 0 && params.autoSlowIo) unit = waitLv < 11 ? kMiB : 256 * kKiB;
  if (unit <= 0) unit = ReqPipeline::kShrinkUnit;
  if (params.overlapped && fileSize > kSplitMinFile && params.splitForCards) {
    int64_t ways = std::clamp<int64_t>(params.maxOvlNum, 1, kMaxSplitWays);
    if (params.maxOvlSize > 0 && fileSize < params.maxOvlSize * ways) {
      int64_t piece = std::min(params.maxOvlSize, FloorPowerOfTwo(fileSize / ways));
      unit = std::min(unit, std::max<int64_t>(256 * kKiB, piece));
    }
  }
  return std::min(unit, kMaxIoUnit);
}

ReqPipeline::ReqPipeline(RunControl& runControl, SpeedControl& speedControl)
    : control(runControl), speed(speedControl) {
  unsent.id = kUnsentList;
  writerQueue.id = kWriterList;
  batchList.id = kBatchList;
  digestQueue.id = kDigestList;
  inFlight.id = kInFlightList;
}

ReqPipeline::~ReqPipeline() { Release(); }

// Runs before any thread uses the pipeline, which the analysis cannot see.
bool ReqPipeline::Init(const PipelineParams& runParams) NO_THREAD_SAFETY_ANALYSIS {
  Release();
  params = runParams;
  if (!IsPowerOfTwo(params.memAlign) || params.memAlign < 8) params.memAlign = 4096;
  if (!IsPowerOfTwo(params.bigCluster) || params.bigCluster < 8) params.bigCluster = 4096;
  size_t size = RingSizeFor(params);
  // Unbuffered transfers go straight from and into the ring.
  mainBuf.hugePages = true;
  if (!mainBuf.Reserve(size)) {
    Fatal("Can't alloc memory(mainBuf)");
    return false;
  }
  ringSize = size;
  int64_t perRound =
      static_cast<int64_t>(std::max(params.maxOvlNum, 1)) * std::max<int64_t>(params.maxOvlSize, 0);
  // Room for a round of reads and a round of writes in flight and as much again queued
  // between them, in either half of the window, plus the request being placed.
  const int64_t unit = std::max<int64_t>(params.readSize, 0);
  hotSpan = std::min(ringSize, std::max(kHotSpanMin, static_cast<size_t>(4 * perRound + 2 * unit)));
  touchedEnd = 0;
  sameDisk = params.sameDisk;
  curReadSize = params.readSize;
  reqCond.Init();
  return true;
}

void ReqPipeline::Release() NO_THREAD_SAFETY_ANALYSIS {
  mainBuf.Release();
  ringSize = 0;
  usedOffset = freeOffset = lastSentEnd = 0;
  hotSpan = touchedEnd = 0;
  seqCounter = releasedSeq = 0;
  liveRegions = 0;
  writerIdle = true;
  blockedByOwn = false;
  cancelMarker = 0;
  for (ReqList* list : {&unsent, &writerQueue, &batchList, &digestQueue, &inFlight}) {
    list->head = list->tail = nullptr;
    list->count = 0;
  }
  batchNearlyFull.store(false, std::memory_order_relaxed);
  reqCond.UnInit();
}

void ReqPipeline::Append(ReqList* list, ReqHeader* req) {
  req->next = nullptr;
  req->prev = list->tail;
  if (list->tail != nullptr) {
    list->tail->next = req;
  } else {
    list->head = req;
  }
  list->tail = req;
  req->listId = list->id;
  ++list->count;
}

void ReqPipeline::Remove(ReqList* list, ReqHeader* req) {
  if (req->prev != nullptr) {
    req->prev->next = req->next;
  } else {
    list->head = req->next;
  }
  if (req->next != nullptr) {
    req->next->prev = req->prev;
  } else {
    list->tail = req->prev;
  }
  req->next = req->prev = nullptr;
  req->listId = kNoList;
  --list->count;
}

void ReqPipeline::Splice(ReqList* into, ReqList* from) {
  if (from->head == nullptr) return;
  for (ReqHeader* r = from->head; r != nullptr; r = r->next) r->listId = into->id;
  if (into->tail != nullptr) {
    into->tail->next = from->head;
    from->head->prev = into->tail;
  } else {
    into->head = from->head;
  }
  into->tail = from->tail;
  into->count += from->count;
  from->head = from->tail = nullptr;
  from->count = 0;
}

void ReqPipeline::Fatal(std::string_view message) { control.ReportFatal(message); }

bool ReqPipeline::RegionFree(size_t start, size_t end) const {
  if (liveRegions == 0) return true;
  if (freeOffset < usedOffset) {
    // Alive: [freeOffset, usedOffset). Free: behind usedOffset, and before freeOffset.
    return start >= usedOffset || end <= freeOffset;
  }
  // The live requests wrap around the end (or fill the whole ring when the two meet).
  return start >= usedOffset && end <= freeOffset;
}

bool ReqPipeline::AllConsumed() const {
  return releasedSeq == seqCounter && writerIdle && writerQueue.count == 0 &&
         batchList.count == 0 && digestQueue.count == 0 && inFlight.count == 0;
}

void ReqPipeline::MoveBatchToWriter() {
  if (batchList.count == 0) return;
  Splice(&writerQueue, &batchList);
  reqCond.Notify();
}

bool ReqPipeline::WaitStep(uint32_t ms, WaitSet set) {
  if (control.IsAborted()) return false;
  RunClock& clock = control.Clock();
  uint64_t start = clock.NowMs();
  if (control.IsSuspended()) {
    // Held at the gate without the request lock, so the other side is never blocked by it.
    reqCond.UnLock();
    control.PassSuspendGate();
    reqCond.Lock();
  }
  reqCond.Wait(std::min<uint32_t>(ms, 250), set);
  uint64_t now = clock.NowMs();
  if (now > start) speed.AddWaitedTime(now - start);
  return !control.IsAborted();
}

void ReqPipeline::WakeAll() {
  WaitCondLock guard(reqCond);
  Notify();
}

bool ReqPipeline::WaitConsumed() {
  while (!AllConsumed()) {
    if (control.IsAborted()) return false;
    // The digest stage may have forwarded more requests into the batch since the last look.
    MoveBatchToWriter();
    if (hooks != nullptr && hooks->ServeDigestWork()) continue;
    if (!WaitStep(kWaitStepMs)) return false;
  }
  return !control.IsAborted();
}

bool ReqPipeline::HandOverBatch() {
  MoveBatchToWriter();
  if (!WaitConsumed()) return false;
  if (liveRegions == 0) usedOffset = freeOffset = lastSentEnd = 0;
  batchNearlyFull.store(false, std::memory_order_relaxed);
  return true;
}

bool ReqPipeline::WaitForConsumeQueue() {
  Trace("WaitForConsumeQueue\n");
  return HandOverBatch();
}

void ReqPipeline::SetSameDisk(bool state) {
  if (state == sameDisk) return;
  MoveBatchToWriter();
  sameDisk = state;
  batchNearlyFull.store(false, std::memory_order_relaxed);
}

ReqHeader* ReqPipeline::AllocReqBuf(int32_t headerSize, int64_t dataWanted, int64_t fileSize) {
  blockedByOwn = false;
  if (control.IsAborted()) return nullptr;
  if (mainBuf.Base() == nullptr || headerSize < 0) {
    Fatal("AllocReqBuf (internal error)");
    return nullptr;
  }
  const size_t callFrom = usedOffset;
  // With nothing alive the ring starts over at its base: the memory just used is reused while
  // it is still mapped and cached, instead of fresh pages further on.
  if (liveRegions == 0) usedOffset = freeOffset = lastSentEnd = 0;
  const bool wantData = dataWanted > 0;
  const size_t headPart = RoundUpTo<size_t>(sizeof(ReqHeader) + static_cast<size_t>(headerSize), 8);
  const size_t cluster = params.bigCluster;
  const size_t granule = std::max<size_t>(kShrinkUnit, cluster);
  const uintptr_t base = reinterpret_cast<uintptr_t>(mainBuf.Base());

  size_t area = 0;
  if (wantData) {
    int64_t unit = IoUnitFor(params, curReadSize, control.WaitLevel(), fileSize);
    area = RoundUpTo<size_t>(static_cast<size_t>(std::min(unit, dataWanted)), cluster);
    // A ring smaller than one unit (a listing ring asked for data) still gets a request.
    size_t most = ringSize > headPart + params.memAlign
                      ? RegionRoundDown(ringSize - headPart - params.memAlign, cluster)
                      : 0;
    if (area > most) area = most;
    if (area == 0) {
      Fatal("AllocReqBuf (internal error)");
      return nullptr;
    }
  }
  auto startAt = [&](size_t offset) -> size_t {
    if (!wantData) return offset;
    return RoundUpTo<size_t>(base + offset, params.memAlign) - base;
  };

  size_t start = startAt(usedOffset);
  // Different disks: the reader runs ahead of the writer by the hot span at most. A region
  // that would end past it goes to the base instead, waiting there for the writer to release
  // the base. Regions stay in ring order (the new ones follow the live ones round the ring),
  // and the gap left behind usedOffset is free again once the writer has passed it.
  if (!sameDisk && liveRegions > 0 && hotSpan < ringSize && start + area + headPart > hotSpan) {
    start = startAt(0);
  }
  if (start + area + headPart > ringSize) {
    size_t remain = ringSize > usedOffset ? ringSize - usedOffset : 0;
    size_t wrapRoom = kWrapRoom + std::max<size_t>(cluster, 4096);
    size_t shrunk = 0;
    if (wantData && remain >= wrapRoom && ringSize > start + headPart) {
      shrunk = RegionRoundDown(ringSize - start - headPart, granule);
    }
    if (shrunk != 0) {
      area = std::min(area, shrunk);
    } else {
      // Too little left at the end: on one disk write everything out and start again at the
      // base; on different disks go on at the base while the writer catches up.
      if (sameDisk && !HandOverBatch()) return nullptr;
      start = startAt(0);
    }
  }
  const size_t end = start + area + headPart;
  if (end > ringSize) {
    Fatal("AllocReqBuf (internal error)");
    return nullptr;
  }

  while (!RegionFree(start, end)) {
    if (control.IsAborted()) return nullptr;
    if (releasedSeq == seqCounter && batchList.count == 0 && digestQueue.count == 0) {
      // Nothing sent is outstanding: only the caller's own unsent regions are in the way,
      // and waiting for them would wait for ever.
      blockedByOwn = true;
      return nullptr;
    }
    if (sameDisk) {
      // On one disk the writer only sees what is handed over, and the reader goes on only
      // once all of it is written: reading and writing never overlap.
      if (!HandOverBatch()) return nullptr;
      continue;
    }
    MoveBatchToWriter();
    if (hooks != nullptr && hooks->ServeDigestWork()) continue;
    if (!WaitStep(kWaitStepMs)) return nullptr;
  }

  char* regionStart = mainBuf.Base() + start;
  ReqHeader* req = new (regionStart + area) ReqHeader();
  req->bufSize = static_cast<int32_t>(area);
  req->data = regionStart;
  req->regionSize = static_cast<int32_t>(headPart);
  req->payloadSize = static_cast<uint32_t>(headerSize);
  req->checkWord = kReqFreshMark;
  req->allocFrom = callFrom;
  Append(&unsent, req);
  usedOffset = end;
  touchedEnd = std::max(touchedEnd, end);
  ++liveRegions;
  if (sameDisk && ringSize - end < kBatchNearlyFullRoom) {
    batchNearlyFull.store(true, std::memory_order_relaxed);
  }
  return req;
}

bool ReqPipeline::SendRequest(int32_t cmd, ReqHeader* req) {
  if (control.IsAborted()) return false;
  if (req == nullptr || req->checkWord != kReqFreshMark || req->listId != kUnsentList ||
      unsent.head != req || cmd < kReqCmdFirst || cmd > kReqCmdLast || req->readSize < 0 ||
      req->readSize > req->bufSize) {
    Fatal("Illegal Request (internal error)");
    return false;
  }
  Remove(&unsent, req);
  req->seq = ++seqCounter;
  req->cmd = cmd;
  req->checkWord = req->seq ^ kReqSeqXor;
  lastSentEnd = static_cast<size_t>(req->RegionEnd() - mainBuf.Base());
  if (params.digestStage) {
    Append(&digestQueue, req);
    // Only the digest stage takes it from there.
    reqCond.Notify(kDigestWaiters);
    return true;
  } else if (sameDisk) {
    // Held back until the hand-over; nobody needs waking for it.
    Append(&batchList, req);
    return true;
  } else {
    Append(&writerQueue, req);
  }
  reqCond.Notify();
  return true;
}

void ReqPipeline::CancelReqBuf(size_t previousUsedOffset) {
  ReqHeader* first = unsent.tail;
  while (first != nullptr && first->allocFrom != previousUsedOffset) first = first->prev;
  if (first == nullptr) {
    if (previousUsedOffset == usedOffset) return;  // nothing was allocated since
    Fatal("CancelReqBuf (internal error)");
    return;
  }
  Trace("CancelReqBuf used=%p -> %p\n", static_cast<void*>(mainBuf.Base() + usedOffset),
        static_cast<void*>(mainBuf.Base() + previousUsedOffset));
  for (;;) {
    ReqHeader* last = unsent.tail;
    Remove(&unsent, last);
    last->checkWord = 0;
    --liveRegions;
    if (last == first) break;
  }
  usedOffset = previousUsedOffset;
}

bool ReqPipeline::TakeCancelMarker(uint64_t entrySeq) {
  if (cancelMarker == 0 || cancelMarker != entrySeq) return false;
  cancelMarker = 0;
  return true;
}

ReqHeader* ReqPipeline::TakeWriterRequest() {
  ReqHeader* req = writerQueue.head;
  if (req == nullptr) return nullptr;
  Remove(&writerQueue, req);
  writerIdle = false;
  return req;
}

void ReqPipeline::PushInFlight(ReqHeader* req) { Append(&inFlight, req); }

ReqHeader* ReqPipeline::PopInFlight() {
  ReqHeader* req = inFlight.head;
  if (req != nullptr) Remove(&inFlight, req);
  return req;
}

bool ReqPipeline::ReleaseRequest(ReqHeader* req) {
  if (req == nullptr || req->listId != kNoList || req->seq != releasedSeq + 1) {
    Fatal("Internal Error(release)");
    return false;
  }
  releasedSeq = req->seq;
  freeOffset = static_cast<size_t>(req->RegionEnd() - mainBuf.Base());
  --liveRegions;
  req->checkWord = 0;  // a stale pointer to a released request fails every check
  if (!sameDisk || (writerQueue.count == 0 && inFlight.count == 0)) reqCond.Notify();
  return true;
}

bool ReqPipeline::ForwardFromDigest(ReqHeader* req) {
  if (req == nullptr || req != digestQueue.head) {
    Fatal("Internal Error(digest)");
    return false;
  }
  Remove(&digestQueue, req);
  Append(sameDisk ? &batchList : &writerQueue, req);
  reqCond.Notify();
  return true;
}

bool ReqPipeline::CheckRequest(const ReqHeader* req, std::string_view errorText) {
  if (req != nullptr && req->IsSentIntact()) return true;
  Fatal(errorText);
  return false;
}

void ReqPipeline::DropAll() {
  for (ReqList* list : {&writerQueue, &batchList, &digestQueue, &inFlight}) {
    while (list->head != nullptr) Remove(list, list->head);
  }
  writerIdle = true;
  Notify();
}

}  // namespace trx
