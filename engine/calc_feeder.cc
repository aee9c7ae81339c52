#include "engine/calc_feeder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/byte_units.h"
#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/run_control.h"
#include "engine/tarvonix.h"
#include "foundation/trace.h"

namespace trx {
namespace {

constexpr int kFeedWaitMs = 250;
constexpr uint32_t kFeedRoomWaitMs = 100;
constexpr int64_t kFeedPage = 4096;
// Alignment of a calc record's data: the largest an unbuffered read here asks for.
constexpr uint32_t kFeedAlign = 4096;

// Makes the next buffered reads of h come from the device: what is still dirty is written out,
// then the cached pages are dropped. Best effort: a file that refuses leaves the cache.
void WriteOutAndDrop(FileSys* fs, const FileHandle& h) {
  (void)fs->SyncData(h, nullptr);
  (void)fs->DropCache(h, nullptr);
}

}  // namespace

const CalcFeeder::Labels CalcFeeder::kDstLabels = {
    "OpenFile(dst_digest)", "Size is changed(dst_digest)", "ReadFile(dst_digest)",
    "ReadFile(dst_digest2)", "Can't alloc memory(wDCalcList)"};
const CalcFeeder::Labels CalcFeeder::kSrcLabels = {
    "OpenFile(src_digest)", "Size is changed(src_digest)", "ReadFile(src_digest)",
    "ReadFile(src_digest2)", "Can't alloc memory(rDCalcList)"};

CalcFeeder::CalcFeeder(Tarvonix* runEngine, RunControl* runControl, RecordRing* calcRing,
                       const Labels& sideLabels)
    : engine(runEngine),
      control(runControl),
      fs(runEngine->fileSys),
      ring(calcRing),
      labels(sideLabels) {}

CalcFeeder::~CalcFeeder() { CancelAll(); }

void CalcFeeder::Init(int64_t chunkBytes, int32_t maxOvlNum) {
  const int32_t ovl = std::clamp(maxOvlNum, 1, 64);
  chunk = RoundUpTo(std::max<int64_t>(chunkBytes, 64 * 1024), kFeedPage);
  // Room in the list for the reads in flight and one more chunk being hashed.
  const size_t limit = ring->Limit();
  size_t space = CalcRecordSpace(4096, static_cast<uint32_t>(chunk), kFeedAlign);
  while (chunk > 64 * 1024 && 2 * space > limit) {
    chunk /= 2;
    space = CalcRecordSpace(4096, static_cast<uint32_t>(chunk), kFeedAlign);
  }
  bigInFlight =
      std::clamp<size_t>(limit / std::max<size_t>(space, 1), 2, static_cast<size_t>(ovl) + 1) - 1;
  queue = fs->MakeIoQueue(
      static_cast<uint32_t>(std::max<size_t>(static_cast<size_t>(ovl), kSmallReadsInFlight)));
  Trace("digest reads: %lld bytes each, %zu in flight for a large file\n",
        static_cast<long long>(chunk), bigInFlight);
}

bool CalcFeeder::Aborted() const { return engine->IsAborted(); }

bool CalcFeeder::Feed(bool dirOpen, const DirHandle& dir, std::string_view name, SysErr dirErr,
                      const CalcRecord& proto, const std::string& recPath,
                      const std::string& shownPath) {
  if (proto.kind != CalcKind::kFile || proto.size == 0) {
    return PostNow(proto, recPath, CalcState::kLast);
  }
  const uint64_t flags = engine->plan.req.flags;
  auto file = std::make_shared<ReadFile>();
  file->shownPath = shownPath;
  SysErr err = dirErr;
  EntryInfo& info = file->info;
  OpenOpts open;
  open.direct = (flags & CF_READ_OSBUF) == 0;
  open.sequential = true;
  open.followLinks = (flags & CF_FOLLOW_REPARSE) != 0;
  open.info = &info;
  if (!dirOpen || !fs->OpenFile(dir, name, open, &file->h, &err)) {
    if (!Aborted()) FailFile(*file, labels.openFailed, 0, err);
    return PostNow(proto, recPath, CalcState::kUnreadable);
  }
  if (info.size != proto.size) {
    FailFile(*file, labels.sizeChanged, kErrNoSysText, SysErr());
    return PostNow(proto, recPath, CalcState::kUnreadable);
  }
  // The records' data is page-aligned; a file that wants more goes through the cache.
  if (file->h.IsDirect() && file->h.MemAlign() > kFeedAlign &&
      !fs->SwitchToBuffered(&file->h, &err)) {
    FailFile(*file, labels.startFailed, 0, err);
    return PostNow(proto, recPath, CalcState::kUnreadable);
  }
  // A digest of cached pages would prove nothing about the file on the disk.
  if (!file->h.IsDirect()) WriteOutAndDrop(fs, file->h);

  const int64_t unit = std::max<int64_t>(file->h.OffsetAlign(), kFeedPage);
  const int64_t step = RoundUpTo(chunk, unit);
  const size_t window = proto.size <= step ? kSmallReadsInFlight : bigInFlight;
  // Small files' reads start one after another between opens: they go to the device by
  // groups. A large file's chunks go at once, to keep its reads in flight.
  queue->GroupStarts(window == kSmallReadsInFlight);
  for (int64_t offset = 0; offset < proto.size && !file->failed; offset += step) {
    const int64_t len = std::min(step, proto.size - offset);
    const bool last = offset + step >= proto.size;
    CalcRecord* rec = AllocRecord(proto, recPath, static_cast<uint32_t>(RoundUpTo(len, unit)));
    if (rec == nullptr) return false;
    rec->offset = offset;
    file->lastAllocated = last;
    pending.emplace_back();
    PendingRead& p = pending.back();
    p.file = file;
    p.rec = rec;
    p.expect = static_cast<uint32_t>(len);
    p.last = last;
    (void)StartChunk(p);
    while (pending.size() >= window) {
      if (!CompleteOldest()) return false;
    }
  }
  // A failure before the last chunk was placed: the file's end says so.
  if (file->failed && !file->lastAllocated) return PostNow(proto, recPath, CalcState::kUnreadable);
  return !Aborted();
}

bool CalcFeeder::StartChunk(PendingRead& p) {
  auto arm = [&p] {
    p.slot = IoSlot();
    p.slot.buf = p.rec->Data();
    p.slot.size = p.rec->dataCap;
    p.slot.offset = p.rec->offset;
    p.slot.enough = p.expect;
  };
  arm();
  SysErr err;
  if (queue->StartRead(p.file->h, &p.slot, &err)) return true;
  if (err.cls == ErrClass::kInvalidParam && p.file->h.IsDirect() &&
      fs->SwitchToBuffered(&p.file->h, &err)) {
    // The unbuffered rules refused the read: this file goes through the cache, written out
    // and dropped first.
    WriteOutAndDrop(fs, p.file->h);
    arm();
    if (queue->StartRead(p.file->h, &p.slot, &err)) return true;
  }
  // Not started: it completes as failed in its turn, behind the reads before it.
  FailFile(*p.file, labels.startFailed, 0, err);
  p.slot = IoSlot();
  return false;
}

bool CalcFeeder::CompleteOldest() {
  PendingRead& p = pending.front();
  ReadFile& file = *p.file;
  bool retried = false;
  for (;;) {
    // Also for a slot already done: the wait is what hands its result over. Before sleeping,
    // the digest thread hears of the records handed over quietly.
    if (queue->WaitIo(&p.slot, 0) == IoWait::kTimeout) Announce();
    while (queue->WaitIo(&p.slot, kFeedWaitMs) == IoWait::kTimeout) {
      if (Aborted()) {
        CancelAll();
        return false;
      }
    }
    if (p.slot.err.Failed() && p.slot.err.cls == ErrClass::kInvalidParam && file.h.IsDirect() &&
        !retried) {
      // Refused unbuffered: read this chunk (and the rest of the file) through the cache.
      retried = true;
      SysErr err;
      if (fs->SwitchToBuffered(&file.h, &err)) {
        WriteOutAndDrop(fs, file.h);
        (void)StartChunk(p);
        continue;
      }
    }
    break;
  }
  if (!file.failed) {
    if (p.slot.err.Failed()) {
      FailFile(file, labels.waitFailed, 0, p.slot.err);
    } else if (p.slot.done < p.expect) {
      FailFile(file, labels.sizeChanged, kErrNoSysText, SysErr());  // the file ended early
    } else {
      p.rec->dataLen = p.expect;
      engine->curTotal.load(std::memory_order_relaxed)->Add(Total::verifyTrans, p.expect);
    }
  }
  CalcState state = file.failed ? (p.last ? CalcState::kUnreadable : CalcState::kSkip)
                                : (p.last ? CalcState::kLast : CalcState::kChunk);
  HandOver(p.rec, state, state == CalcState::kLast ? &file : nullptr);
  pending.pop_front();
  return true;
}

bool CalcFeeder::CompleteAll() {
  while (!pending.empty()) {
    if (!CompleteOldest()) return false;
  }
  Announce();
  return !Aborted();
}

void CalcFeeder::CancelAll() {
  for (PendingRead& p : pending) {
    if (p.slot.state == IoState::kPending) queue->CancelIo(p.file->h);
  }
  pending.clear();
}

void CalcFeeder::FailFile(ReadFile& file, const char* what, uint32_t flags, SysErr err) {
  if (file.failed) return;
  file.failed = true;
  if (!err.Failed()) flags |= kErrNoSysText;
  engine->ReportError(what, file.shownPath, flags, err);
}

CalcRecord* CalcFeeder::AllocRecord(const CalcRecord& proto, const std::string& recPath,
                                    uint32_t dataCap) {
  for (;;) {
    {
      WaitCondLock guard(ring->Cond());
      if (Aborted()) return nullptr;
      if (CalcRecord* rec = AllocCalcRecord(*ring, proto, recPath, dataCap, kFeedAlign)) {
        return rec;
      }
      if (ring->Count() == 0) {
        // Not even an empty list holds it.
        ring->Cond().UnLock();
        engine->Fatal(labels.noRoom);
        ring->Cond().Lock();
        return nullptr;
      }
      if (pending.empty()) {
        // The digest thread makes room.
        NotifyDigester();
        if (control != nullptr && control->IsSuspended()) {
          ring->Cond().UnLock();
          control->PassSuspendGate();
          ring->Cond().Lock();
        } else if (!ring->Cond().Wait(kFeedRoomWaitMs) && whileWaiting) {
          ring->Cond().UnLock();
          whileWaiting();
          ring->Cond().Lock();
        }
        continue;
      }
    }
    // The feeder's own reads hold the room: finish the oldest.
    if (!CompleteOldest()) return nullptr;
  }
}

bool CalcFeeder::PostNow(const CalcRecord& proto, const std::string& recPath, CalcState state) {
  CalcRecord* rec = AllocRecord(proto, recPath, 0);
  if (rec == nullptr) return false;
  HandOver(rec, state);
  return true;
}

void CalcFeeder::HandOver(CalcRecord* rec, CalcState state, ReadFile* keep) {
  WaitCondLock guard(ring->Cond());
  if (keep != nullptr && keptFiles != nullptr && keptFiles->files.size() < KeptFiles::kMax) {
    KeptFile& kept = keptFiles->files.emplace_back();
    kept.h = std::move(keep->h);
    kept.mode = keep->info.mode;
    kept.writeTime = keep->info.writeTime;
    kept.writeTimeNs = keep->info.writeTimeNs;
    rec->kept = 1;
  }
  rec->state = state;
  // Waking the digest thread for each small file would cost more than hashing it: it hears
  // of several at once, and at once of a large chunk or the run's end.
  quietRecords += 1;
  quietBytes += rec->dataLen;
  if (state == CalcState::kEnd || quietRecords >= kQuietRecordsMax ||
      quietBytes >= kQuietBytesMax) {
    NotifyDigester();
  }
}

void CalcFeeder::NotifyDigester() {
  ring->Cond().Notify();
  quietRecords = 0;
  quietBytes = 0;
}

void CalcFeeder::Announce() {
  if (quietRecords == 0) return;
  WaitCondLock guard(ring->Cond());
  NotifyDigester();
}

}  // namespace trx
