// Small files read many at a time: each small file of the open list gets one request and one
// read of the asynchronous queue as soon as its open is done, so a copy of many small files
// waits for the device once per batch of reads rather than once per file. Requests go to the
// writer strictly in the order of the open list. A file whose read cannot start here is read
// the ordinary way (ReadOneEntry) once the reads before it are sent; a read that fails or finds
// the file changed is reported as for any file, and the reads after it start again.
#include <algorithm>

#include "engine/byte_units.h"
#include "engine/engine_internal.h"
#include "engine/move_list.h"
#include "engine/reader.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/run_control.h"
#include "engine/speed_control.h"
#include "engine/volume.h"

namespace trx {
namespace {

// Larger files are read in several pieces, with their own reads in flight.
constexpr int64_t kSmallReadMaxSize = 512 * 1024;
constexpr int kSmallReadWaitStepMs = 250;

}  // namespace

bool Reader::SmallReadFits(const OpenSlot& slot) const {
  const FileEntry& e = *slot.entry;
  if (!realPass || !slot.statOk || !slot.handle.IsOpen() || e.kind != EntryKind::kFile ||
      slot.pseudo || plan.aclCopy || !plan.overlapped || !ioQueue->IsAsync()) {
    return false;
  }
  // Card volumes read one request at a time unless the settings allow more.
  bool cardRule = (plan.srcVol.flags & VOL_CARD) != 0 && (plan.req.flags & CF_SDCARD_OVL) == 0;
  // A further name of a hard-linked file is sent as a link; holes travel as requests of their
  // own; a file larger than one request is read in pieces.
  return !cardRule && e.size > 0 && e.size < kSmallReadMaxSize &&
         e.size <= ctx.pipeline->ReadSize() && !(linkDest && e.linkCount > 1) &&
         !IsSparseEntry(slot.atOpen);
}

bool Reader::OpenFailedAlone(const OpenSlot& slot) const {
  const FileEntry& e = *slot.entry;
  // A further name of a hard-linked file may be sent as a link even when its open failed.
  return realPass && slot.queued && e.kind == EntryKind::kFile && !slot.pseudo &&
         !slot.handle.IsOpen() && !(linkDest && e.linkCount > 1);
}

Reader::SmallStart Reader::StartSmallRead(size_t index) {
  OpenSlot& slot = openList[index];
  ApplyOpenState(slot);
  if (!SmallReadFits(slot)) return SmallStart::kOrdinary;
  SmallRead small;
  small.index = index;
  DataRead& rd = small.rd;
  rd.file = &slot;
  rd.size = slot.entry->size;
  rd.queue = ioQueue.get();
  rd.dataEnd = rd.size;
  rd.startReadSize = ctx.pipeline->ReadSize();
  Piece piece;
  piece.size = rd.size;
  bool blockedByOwn = false;
  ReqHeader* req = TakeRequest(rd, piece, &blockedByOwn);
  if (req == nullptr) {
    if (rd.halt == ReadHalt::kStopped) return SmallStart::kEnded;  // the writer cancelled it
    if (blockedByOwn && !smallReads.empty()) return SmallStart::kBlocked;
    return SmallStart::kOrdinary;  // aborted: the ordinary way ends it as for any file
  }
  FileHandle& h = slot.handle;
  int64_t ask = rd.size;
  if (h.IsDirect()) ask = RoundUpTo(rd.size, ReadUnitOf(h));
  bool aligned = !h.IsDirect() ||
                 reinterpret_cast<uintptr_t>(req->data) % std::max<uint32_t>(h.MemAlign(), 1) == 0;
  size_t slotIndex = FreeReadSlot();
  IoSlot& io = readSlots[slotIndex];
  io = IoSlot();
  io.buf = req->data;
  io.size = static_cast<uint32_t>(ask);
  io.enough = static_cast<uint32_t>(rd.size);
  io.offset = 0;
  SysErr err;
  if (ask > req->bufSize || !aligned || !ioQueue->StartRead(h, &io, &err)) {
    // The ordinary way splits the file, switches it to the cache or reports the failure.
    WaitCondLock guard(ctx.pipeline->ReqCond());
    ctx.pipeline->CancelReqBuf(static_cast<size_t>(req->allocFrom));
    return SmallStart::kOrdinary;
  }
  CopyEntryToPayload(*slot.entry, req->Payload());
  req->offset = 0;
  readSlotBusy[slotIndex] = true;
  uint32_t directUnit = h.IsDirect() ? static_cast<uint32_t>(ReadUnitOf(h)) : 0;
  readsInFlight.push_back({req, static_cast<int>(slotIndex), 0, rd.size, directUnit});
  smallReads.push_back(small);
  return SmallStart::kStarted;
}

bool Reader::CompleteSmallRead(bool* stop) {
  *stop = false;
  SmallRead& small = smallReads.front();
  DataRead& rd = small.rd;
  ReadInFlight& read = readsInFlight.front();
  IoSlot& io = readSlots[static_cast<size_t>(read.slot)];
  do {
    while (ioQueue->WaitIo(&io, kSmallReadWaitStepMs) == IoWait::kTimeout) {
      if (Aborted()) {
        *stop = true;
        return false;
      }
    }
  } while (RedoRefusedRead(rd, read, io));
  readSlotBusy[static_cast<size_t>(read.slot)] = false;
  read.slot = -1;
  if (io.err.Failed()) {
    rd.halt = ReadHalt::kFailed;
    rd.haltErr = io.err;
    return false;
  }
  Count(Total::readTrans, std::min<int64_t>(io.done, read.expect));
  // Exactly the size it had when opened, and still that file: not shorter, not grown.
  if (static_cast<int64_t>(io.done) != read.expect) {
    rd.halt = ReadHalt::kModified;
    return false;
  }
  if (!StillAsOpened(rd)) return false;
  read.req->readSize = static_cast<int32_t>(read.expect);
  FileEntry* e = rd.file->entry;
  bool sent = SendOldest(rd, REQ_FILE);
  smallReads.pop_front();
  if (!sent) {
    *stop = true;  // refused (aborted): the request is dropped with the rest
    return false;
  }
  if (plan.req.mode == CopyMode::Move && !Aborted()) {
    (void)AddToMoveList(e, MoveList::MovePending);
  }
  // As between two files read one at a time: the move list waits for the batch's end.
  if (readsInFlight.empty()) {
    BetweenRequests();
  } else {
    ctx.speed->SpeedWait();
  }
  return true;
}

bool Reader::OldestSmallReadDone() {
  const ReadInFlight& read = readsInFlight.front();
  return ioQueue->WaitIo(&readSlots[static_cast<size_t>(read.slot)], 0) == IoWait::kDone;
}

void Reader::EndFailedSmallRead(size_t* next) {
  size_t restartAt = PullBackSmallReads(1);
  SmallRead failed = smallReads.front();
  smallReads.clear();
  // Its request is the only one left in flight: given back, and the failure reported.
  (void)EndDataRead(failed.rd);
  if (restartAt < openCount) *next = restartAt;
  BetweenRequests();
}

size_t Reader::PullBackSmallReads(size_t keep) {
  if (smallReads.size() <= keep) return openCount;
  size_t first = smallReads[keep].index;
  // Every buffer is the reader's again before its region is given back.
  for (size_t i = keep; i < smallReads.size(); ++i) {
    ioQueue->CancelIo(smallReads[i].rd.file->handle);
    ReadInFlight& read = readsInFlight[i];
    if (read.slot < 0) continue;
    (void)ioQueue->WaitIo(&readSlots[static_cast<size_t>(read.slot)], 0);
    readSlotBusy[static_cast<size_t>(read.slot)] = false;
  }
  {
    WaitCondLock guard(ctx.pipeline->ReqCond());
    ctx.pipeline->CancelReqBuf(static_cast<size_t>(readsInFlight[keep].req->allocFrom));
  }
  readsInFlight.resize(keep);
  smallReads.resize(keep);
  return first;
}

}  // namespace trx
