// The request pipeline: the ring buffer mainBuf in which the reader places requests, and the
// queues that hand them to the digest stage and the writer.
//
// Ring positions (byte offsets from the ring's base): usedOffset, where the producer allocates
// next; freeOffset, up to where consumers have released; lastSentEnd, the end of the most
// recently sent request. All start at 0, and return to 0 whenever no region is alive when the
// next one is allocated. Regions are allocated in ring order, sent in allocation order and
// released in sequence order, so the requests still alive always lie in ring order from
// freeOffset to usedOffset.
//
// The hot span: on different disks the reader runs ahead of the writer by at most this much
// of the ring. A region that would end past it goes back to the base, waiting there until the
// writer has released enough of it; so the memory touched (and kept resident) is what keeps
// both sides busy: a round of reads and a round of writes in flight with as much queued
// between them, 16 MiB at least. A writer that falls behind holds the reader back instead of
// letting the backlog fill the whole buffer. On one disk the batches use the whole ring.
//
// Queues (linked through ReqHeader::next/prev, each with a count):
//   writer queue  sent requests the writer takes in order
//   batch list    sent requests held back while source and destination share a disk; the
//                 hand-over splices them onto the writer queue in one piece
//   digest queue  sent requests the source-digest stage sees first (VF_VERIFY or
//                 VF_HASH_ONLY, not listing); it forwards them to the batch list or the writer
//   in-flight     requests the writer still writes from; released in order when done
//
// On one disk the reader fills a batch, hands it over and waits until the writer has written
// all of it, so reading and writing alternate instead of seeking against each other. On
// different disks both run at once.
//
// Thread contract: one lock guards every position, list, count, the cancel marker and the
// sequence: the request lock, the lock of ReqCond(). Methods marked REQUIRES(reqCond)
// must be called with it held exactly once (their waits release it). Every wait is a bounded
// step that re-checks the abort flag and passes the suspend gate.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/req_header.h"
#include "engine/run_control.h"
#include "engine/speed_control.h"
#include "foundation/page_buf.h"
#include "foundation/wait_cond.h"

namespace trx {

// What the ring is built for; from the run plan.
struct PipelineParams {
  int64_t bufSize = 0;         // main buffer bytes of the run
  int32_t maxOvlNum = 1;       // asynchronous requests in flight per file
  int64_t maxOvlSize = 0;      // bytes per asynchronous request
  uint32_t memAlign = 4096;    // alignment of data areas (power of two)
  uint32_t bigCluster = 4096;  // larger cluster size of the two volumes (power of two)
  int64_t readSize = 0;        // the read size: the I/O unit without a speed level
  bool listing = false;        // a listing run: a 128 KiB ring of requests without data
  bool overlapped = false;     // asynchronous reading is on (maxOvlNum >= 2)
  bool splitForCards = true;   // CF_SDCARD_OVL, or neither volume is card-class
  bool autoSlowIo = false;     // CF_AUTOSLOW_IO: a speed level also shrinks the I/O unit
  bool digestStage = false;    // requests pass the source-digest stage first
  bool sameDisk = false;       // initial same-disk state
};

// Bytes of the ring for params: 128 KiB when listing, else
// bufSize + (bufSize / (maxOvlNum x maxOvlSize)) x 4096 + 16384, rounded up to 4096.
size_t RingSizeFor(const PipelineParams& params);

// The data size AllocReqBuf aims at for a file of fileSize bytes at speed level waitLv
// (the I/O unit and the split that keeps about maxOvlNum requests in flight for one file).
int64_t IoUnitFor(const PipelineParams& params, int64_t readSize, int32_t waitLv, int64_t fileSize);

// Work the reader does while it waits for ring space (the digest stage's re-read requests).
class PipelineHooks {
 public:
  virtual ~PipelineHooks() = default;
  // Does pending digest work of the reader, if any. Called with the request lock held once;
  // may release and re-take it. Returns true when it did some work.
  virtual bool ServeDigestWork() = 0;
};

class ReqPipeline {
 public:
  static constexpr uint32_t kWaitStepMs = 100;
  static constexpr size_t kListingRingSize = 128 * 1024;
  // On one disk the batch counts as nearly full when less than this remains behind it.
  static constexpr size_t kBatchNearlyFullRoom = 0x140000;
  // Less than this left at the end of the ring (1 MiB + the cluster above 4096): wrap, or on
  // one disk hand over and start again at the base, rather than shrink the data area.
  static constexpr size_t kWrapRoom = 1024 * 1024;
  static constexpr int64_t kShrinkUnit = 256 * 1024;
  // Smallest hot span.
  static constexpr size_t kHotSpanMin = 16 * 1024 * 1024;

  // control and speed must outlive the pipeline.
  ReqPipeline(RunControl& control, SpeedControl& speed);
  ~ReqPipeline();
  ReqPipeline(const ReqPipeline&) = delete;
  ReqPipeline& operator=(const ReqPipeline&) = delete;

  // Commits the ring whole and empties every list. Returns false after reporting the fatal
  // error "Can't alloc memory(mainBuf)". REQUIRES: no thread uses the pipeline.
  [[nodiscard]] bool Init(const PipelineParams& params);
  // Frees the ring. REQUIRES: no thread uses the pipeline.
  void Release();
  // Optional digest work served during waits (null: none). REQUIRES: before threads start.
  void SetHooks(PipelineHooks* pipelineHooks) { hooks = pipelineHooks; }
  // Serves the reader's pending digest work, if any (for the reader's other waits).
  // REQUIRES: the request lock, held once.
  bool ServeDigestWork() REQUIRES(reqCond) { return hooks != nullptr && hooks->ServeDigestWork(); }

  // The request condition; its lock is the request lock.
  WaitCond& ReqCond() RETURN_CAPABILITY(reqCond) { return reqCond; }

  // --- producer (the reader) ------------------------------------------------------------------

  // Takes a region for a request with headerSize bytes of payload and, when dataWanted > 0, a
  // data area of up to the I/O unit for a file of fileSize bytes. Waits (100 ms steps, serving
  // digest work) while the ring holds unreleased requests where the region would go; on one
  // disk hands the batch over first when that is what it waits for. The header comes back
  // filled: seq 0, bufSize (>= 1 when data is wanted, a multiple of the cluster), readSize 0,
  // data, regionSize, payloadSize, the fresh mark; the payload is not cleared.
  // Returns nullptr when the run is aborted, after a fatal internal error, or when only the
  // caller's own unsent regions stand in the way (AllocBlockedByOwn() is then true: send or
  // cancel them and ask again).
  ReqHeader* AllocReqBuf(int32_t headerSize, int64_t dataWanted, int64_t fileSize)
      REQUIRES(reqCond);
  // True when the last AllocReqBuf returned nullptr only because of unsent regions of the
  // caller.
  bool AllocBlockedByOwn() const REQUIRES(reqCond) { return blockedByOwn; }

  // Sends req with command cmd: gives it the next sequence number, seals its check word and
  // queues it (digest queue, else the batch list on one disk, else the writer queue), then
  // wakes the waiters. Requests must be sent in the order they were allocated.
  // Returns false when the run is aborted (the request is dropped) or after the fatal error
  // "Illegal Request (internal error)" (req not fresh, or not the oldest unsent region).
  [[nodiscard]] bool SendRequest(int32_t cmd, ReqHeader* req) REQUIRES(reqCond);

  // Gives back every region allocated since usedOffset was previousUsedOffset (taken with
  // UsedOffset() just before the AllocReqBuf to undo). Only unsent regions can be given back;
  // otherwise the fatal error "CancelReqBuf (internal error)".
  void CancelReqBuf(size_t previousUsedOffset) REQUIRES(reqCond);
  size_t UsedOffset() const REQUIRES(reqCond) { return usedOffset; }

  // Hands any batch over and waits until every request sent has been released and the writer
  // is idle. Returns false when the run is aborted.
  bool WaitForConsumeQueue() REQUIRES(reqCond);
  // One disk: splices the batch list onto the writer queue and wakes the writer, then waits
  // as WaitForConsumeQueue; afterwards, when no region is alive, starts again at the base and
  // clears the batch-nearly-full switch. Returns false when the run is aborted.
  bool HandOverBatch() REQUIRES(reqCond);
  // True on one disk once less than kBatchNearlyFullRoom remains behind the last region: the
  // reader should start no further reads and hand the batch over between requests.
  bool BatchNearlyFull() const { return batchNearlyFull.load(std::memory_order_relaxed); }

  // Changes the same-disk state (a new source). A batch held back is handed over without
  // waiting when the state changes.
  void SetSameDisk(bool sameDisk) REQUIRES(reqCond);
  // The reader, which makes every change, reads it without the lock; others need the lock.
  bool SameDisk() const NO_THREAD_SAFETY_ANALYSIS { return sameDisk; }
  // The read size after a reduction by the reader.
  void SetReadSize(int64_t readSize) REQUIRES(reqCond) { curReadSize = readSize; }
  // As SameDisk: the reader may read it without the lock.
  int64_t ReadSize() const NO_THREAD_SAFETY_ANALYSIS { return curReadSize; }

  // --- the cancel marker ----------------------------------------------------------------------

  // The writer failed the file with this entrySeq.
  void SetCancelMarker(uint64_t entrySeq) REQUIRES(reqCond) { cancelMarker = entrySeq; }
  // True (and the marker cleared) when the marker names entrySeq: the reader then stops
  // reading that file without an error.
  bool TakeCancelMarker(uint64_t entrySeq) REQUIRES(reqCond);
  uint64_t CancelMarker() const REQUIRES(reqCond) { return cancelMarker; }

  // --- consumers ------------------------------------------------------------------------------

  // The head of the writer queue without taking it, or nullptr.
  ReqHeader* WriterQueueHead() const REQUIRES(reqCond) { return writerQueue.head; }
  // Takes the head of the writer queue (nullptr when empty) and marks the writer busy. The
  // taken request is the writer's current request until it releases it or moves it to the
  // in-flight list.
  ReqHeader* TakeWriterRequest() REQUIRES(reqCond);
  // The writer is idle when it has no current request and waits for the queue; the
  // hand-over waits for this. Starts idle.
  void SetWriterIdle(bool idle) REQUIRES(reqCond) { writerIdle = idle; }
  bool WriterIdle() const REQUIRES(reqCond) { return writerIdle; }

  // Appends the writer's current request to the in-flight list.
  void PushInFlight(ReqHeader* req) REQUIRES(reqCond);
  ReqHeader* InFlightHead() const REQUIRES(reqCond) { return inFlight.head; }
  // Takes the oldest in-flight request, or nullptr.
  ReqHeader* PopInFlight() REQUIRES(reqCond);

  // Releases req: advances freeOffset to the end of its region and wakes the waiters (on one
  // disk only when the writer queue and the in-flight list are empty, as nobody else waits for
  // single releases then). Requests must be released in sequence order; otherwise the fatal
  // error "Internal Error(release)" and false. req must be on no list.
  bool ReleaseRequest(ReqHeader* req) REQUIRES(reqCond);

  // The head of the digest queue without taking it, or nullptr.
  ReqHeader* DigestQueueHead() const REQUIRES(reqCond) { return digestQueue.head; }
  // Moves the head of the digest queue (req) on to the batch list (one disk) or the writer
  // queue and wakes the waiters. Returns false after the fatal error "Internal Error(digest)"
  // when req is not that head.
  bool ForwardFromDigest(ReqHeader* req) REQUIRES(reqCond);

  // Checks a request's check word before a consumer uses it. Returns true when intact; false
  // after reporting the fatal error errorText ("Internal Error(canaryw)" for the writer).
  // Does not need the request lock.
  bool CheckRequest(const ReqHeader* req, std::string_view errorText);

  // Empties every list without releasing (the writer's last act after an abort), so that no
  // thread waits for requests that will never be written.
  void DropAll() REQUIRES(reqCond);

  // --- waits ----------------------------------------------------------------------------------

  // One bounded wait on the request condition (ms, at most 250): passes the suspend gate,
  // counts the time for the speed control. Returns false when the run is aborted. The digest
  // stage waits in its own set (kDigestWaiters): only requests for it wake it, and it is not
  // woken by the reader's and the writer's hand-overs to each other.
  bool WaitStep(uint32_t ms, WaitSet set = WaitSet::kMain) REQUIRES(reqCond);
  static constexpr WaitSet kDigestWaiters = WaitSet::kOwner;
  // Wakes every waiter of the request condition (after setting the abort flag, for instance).
  // Takes the request lock: never call it while holding another engine lock.
  void WakeAll() EXCLUDES(reqCond);
  // Wakes the waiters.
  void Notify() REQUIRES(reqCond) {
    reqCond.Notify();
    reqCond.Notify(kDigestWaiters);
  }

  // --- state for traces and tests ------------------------------------------------------------

  char* RingBase() const { return mainBuf.Base(); }
  size_t RingSize() const { return ringSize; }
  size_t FreeOffset() const REQUIRES(reqCond) { return freeOffset; }
  size_t LastSentEnd() const REQUIRES(reqCond) { return lastSentEnd; }
  size_t HotSpan() const REQUIRES(reqCond) { return hotSpan; }
  // The highest end of any region so far: the part of the ring this run has touched.
  size_t TouchedEnd() const REQUIRES(reqCond) { return touchedEnd; }
  int WriterQueueCount() const REQUIRES(reqCond) { return writerQueue.count; }
  int BatchCount() const REQUIRES(reqCond) { return batchList.count; }
  int DigestQueueCount() const REQUIRES(reqCond) { return digestQueue.count; }
  int InFlightCount() const REQUIRES(reqCond) { return inFlight.count; }
  uint64_t SentCount() const REQUIRES(reqCond) { return seqCounter; }
  uint64_t ReleasedCount() const REQUIRES(reqCond) { return releasedSeq; }
  // Regions allocated and not yet released or given back (sent or not).
  int LiveRegions() const REQUIRES(reqCond) { return liveRegions; }

 private:
  struct ReqList {
    ReqHeader* head = nullptr;
    ReqHeader* tail = nullptr;
    int count = 0;
    uint32_t id = 0;
  };
  static void Append(ReqList* list, ReqHeader* req);
  static void Remove(ReqList* list, ReqHeader* req);
  static void Splice(ReqList* into, ReqList* from);

  // True when [start, end) holds no region still alive (conservatively: the live requests
  // are taken to span freeOffset .. usedOffset in ring order).
  bool RegionFree(size_t start, size_t end) const REQUIRES(reqCond);
  // Everything sent has been released and the writer is idle.
  bool AllConsumed() const REQUIRES(reqCond);
  // Waits until AllConsumed; false when aborted.
  bool WaitConsumed() REQUIRES(reqCond);
  void MoveBatchToWriter() REQUIRES(reqCond);
  void Fatal(std::string_view message);

  RunControl& control;
  SpeedControl& speed;
  PipelineHooks* hooks = nullptr;
  WaitCond reqCond;

  PipelineParams params;
  PageBuf mainBuf;
  size_t ringSize = 0;  // usable bytes of mainBuf

  size_t usedOffset GUARDED_BY(reqCond) = 0;
  size_t freeOffset GUARDED_BY(reqCond) = 0;
  size_t lastSentEnd GUARDED_BY(reqCond) = 0;
  size_t hotSpan GUARDED_BY(reqCond) = 0;
  size_t touchedEnd GUARDED_BY(reqCond) = 0;
  bool sameDisk GUARDED_BY(reqCond) = false;
  int64_t curReadSize GUARDED_BY(reqCond) = 0;
  uint64_t seqCounter GUARDED_BY(reqCond) = 0;   // sequence of the last sent request
  uint64_t releasedSeq GUARDED_BY(reqCond) = 0;  // sequence of the last released request
  int liveRegions GUARDED_BY(reqCond) = 0;
  bool writerIdle GUARDED_BY(reqCond) = true;
  bool blockedByOwn GUARDED_BY(reqCond) = false;
  uint64_t cancelMarker GUARDED_BY(reqCond) = 0;
  ReqList unsent GUARDED_BY(reqCond);  // allocated, not yet sent: the producer's own
  ReqList writerQueue GUARDED_BY(reqCond);
  ReqList batchList GUARDED_BY(reqCond);
  ReqList digestQueue GUARDED_BY(reqCond);
  ReqList inFlight GUARDED_BY(reqCond);
  std::atomic<bool> batchNearlyFull{false};
};

}  // namespace trx
