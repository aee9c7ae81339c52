// Reading a file's data into requests of the ring: up to inFlightMax reads in flight, each a
// request and the I/O slot filling it, completed and sent oldest first. Holes of sparse files
// travel as requests without data; the last piece is sent only while the file is still what
// was opened.
#include <algorithm>
#include <cassert>
#include <cstdio>

#include "engine/byte_units.h"
#include "engine/engine_internal.h"
#include "engine/reader.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/run_control.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "engine/volume.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// Smaller files are read one request at a time: splitting them gains nothing.
constexpr int64_t kAsyncReadMinSize = 512 * 1024;
constexpr int kIoWaitStepMs = 250;

}  // namespace

bool Reader::ReadData(OpenSlot& slot, int32_t firstCmd, bool* anySent) {
  DataRead rd = BeginDataRead(slot);
  while (rd.halt == ReadHalt::kNone) {
    if (Aborted()) {
      rd.halt = ReadHalt::kStopped;
      break;
    }
    if (MayStartPiece(rd) && StartNextPiece(rd)) continue;
    // Nothing more may start now: the oldest read completes first.
    if (rd.halt != ReadHalt::kNone || readsInFlight.empty()) break;
    if (!CompleteOldest(rd, firstCmd)) break;
    if (rd.next >= rd.size && readsInFlight.empty()) break;
    PaceReads();
  }
  *anySent = rd.anySent;
  return EndDataRead(rd);
}

Reader::DataRead Reader::BeginDataRead(OpenSlot& slot) {
  assert(readsInFlight.empty() && "the reads of the previous file were all ended");
  DataRead rd;
  rd.file = &slot;
  rd.size = slot.entry->size;
  bool cardRule = (plan.srcVol.flags & VOL_CARD) != 0 && (plan.req.flags & CF_SDCARD_OVL) == 0;
  rd.inFlightMax = plan.overlapped && rd.size >= kAsyncReadMinSize && !cardRule ? fileReadDepth : 1;
  // One request at a time gains nothing from the asynchronous queue: a plain read is cheaper.
  rd.queue = rd.inFlightMax > 1 ? ioQueue.get() : syncIo.get();
  rd.startReadSize = ctx.pipeline->ReadSize();
  // Sparse sources: only their data ranges are read; a hole, however long, becomes one request
  // that carries its range and no data.
  rd.sparse = slot.statOk && IsSparseEntry(slot.atOpen);
  rd.dataEnd = rd.size;
  if (rd.sparse && !fs->NextDataRange(slot.handle, 0, &rd.dataStart, &rd.dataEnd, nullptr)) {
    rd.sparse = false;  // the ranges cannot be had: read it all
    rd.dataStart = 0;
    rd.dataEnd = rd.size;
  }
  return rd;
}

bool Reader::MayStartPiece(const DataRead& rd) const {
  if (rd.next >= rd.size || readsInFlight.size() >= rd.inFlightMax) return false;
  // Further reads wait while the batch is nearly full or the run is held back.
  return readsInFlight.empty() ||
         (!ctx.pipeline->BatchNearlyFull() && ctx.control->WaitLevel() == 0);
}

Reader::Piece Reader::NextPiece(DataRead& rd) {
  // Data up to the end of the current data range, or the hole before the next one.
  Piece piece;
  piece.size = rd.size - rd.next;
  if (!rd.sparse) return piece;
  if (rd.dataStart >= 0 && rd.dataEnd <= rd.next &&
      !fs->NextDataRange(rd.file->handle, rd.next, &rd.dataStart, &rd.dataEnd, nullptr)) {
    rd.dataStart = rd.next;  // unknown from here on: read the rest
    rd.dataEnd = rd.size;
  }
  if (rd.dataStart < 0) {
    piece.hole = true;  // no data after next: the rest is a hole
  } else if (rd.next < rd.dataStart) {
    piece.hole = true;
    piece.size = std::min(piece.size, rd.dataStart - rd.next);
  } else {
    piece.size = std::min(piece.size, rd.dataEnd - rd.next);
  }
  return piece;
}

bool Reader::StartNextPiece(DataRead& rd) {
  Piece piece = NextPiece(rd);
  bool blockedByOwn = false;
  ReqHeader* req = TakeRequest(rd, piece, &blockedByOwn);
  if (req == nullptr) {
    // Only this file's own unsent requests in the way: the oldest completes first.
    if (rd.halt == ReadHalt::kNone && (!blockedByOwn || readsInFlight.empty())) {
      rd.halt = ReadHalt::kStopped;
    }
    return false;
  }
  CopyEntryToPayload(*rd.file->entry, req->Payload());
  req->offset = rd.next;
  if (!piece.hole) return StartRead(rd, req, piece.size);
  req->reqFlags |= REQF_HOLE;
  req->holeSize = piece.size;
  readsInFlight.push_back({req, -1, rd.next, piece.size});
  rd.next += piece.size;
  return true;
}

ReqHeader* Reader::TakeRequest(DataRead& rd, const Piece& piece, bool* blockedByOwn) {
  ReqPipeline& pipe = *ctx.pipeline;
  const FileEntry& e = *rd.file->entry;
  WaitCondLock guard(pipe.ReqCond());
  if (pipe.TakeCancelMarker(e.entrySeq)) {
    rd.halt = ReadHalt::kStopped;
    return nullptr;
  }
  ReqHeader* req = pipe.AllocReqBuf(e.copySize, piece.hole ? 0 : piece.size, rd.size);
  *blockedByOwn = req == nullptr && pipe.AllocBlockedByOwn();
  return req;
}

bool Reader::StartRead(DataRead& rd, ReqHeader* req, int64_t len) {
  len = std::min<int64_t>(req->bufSize, len);
  int64_t ask = len;
  FileHandle& h = rd.file->handle;
  if (!FitReadToHandle(h, *req, rd.next, len, &ask, &rd.haltErr)) {
    readsInFlight.push_back({req, -1, rd.next, 0});
    rd.halt = ReadHalt::kFailed;
    return false;
  }
  size_t slot = FreeReadSlot();
  IoSlot& io = readSlots[slot];
  io = IoSlot();
  io.buf = req->data;
  io.size = static_cast<uint32_t>(ask);
  io.enough = static_cast<uint32_t>(len);
  io.offset = rd.next;
  SysErr err;
  if (!rd.queue->StartRead(h, &io, &err)) {
    if (RetryStart(rd, req, err)) return true;
    readsInFlight.push_back({req, -1, rd.next, 0});
    rd.halt = ReadHalt::kFailed;
    rd.haltErr = err;
    return false;
  }
  readSlotBusy[slot] = true;
  uint32_t directUnit = h.IsDirect() ? static_cast<uint32_t>(ReadUnitOf(h)) : 0;
  readsInFlight.push_back({req, static_cast<int>(slot), rd.next, len, directUnit});
  rd.next += len;
  return true;
}

bool Reader::FitReadToHandle(FileHandle& h, const ReqHeader& req, int64_t offset, int64_t len,
                             int64_t* ask, SysErr* err) {
  *ask = len;
  if (!h.IsDirect()) return true;
  int64_t unit = ReadUnitOf(h);
  int64_t memUnit = std::max<uint32_t>(h.MemAlign(), 1);
  int64_t rounded = RoundUpTo(len, unit);
  bool aligned = rounded <= req.bufSize && offset % unit == 0 &&
                 reinterpret_cast<uintptr_t>(req.data) % memUnit == 0;
  if (aligned) {
    *ask = rounded;
    return true;
  }
  // A piece the unbuffered rules cannot take is read through the cache instead.
  return fs->SwitchToBuffered(&h, err);
}

int64_t Reader::ReadUnitOf(const FileHandle& h) const {
  return std::max<int64_t>({h.OffsetAlign(), directReadUnit, 1});
}

bool Reader::TakeReadRefusal(FileHandle& h, int64_t unitUsed) {
  int64_t unit = ReadUnitOf(h);
  if (unitUsed < unit) return true;  // the unit was raised meanwhile: that one is tried first
  if (unit < plan.maxCluster) {
    directReadUnit = unit * 2;
    if ((plan.req.debugFlags & 0x2) != 0) {
      Trace("sectorSize reduce sector=%d\n", static_cast<int>(directReadUnit));
    }
    return true;
  }
  // No unit helps: the file system takes unbuffered opens but refuses their transfers.
  return fs->SwitchVolumeToBuffered(&h, nullptr);
}

bool Reader::RetryStart(DataRead& rd, ReqHeader* req, const SysErr& err) {
  ReqPipeline& pipe = *ctx.pipeline;
  FileHandle& h = rd.file->handle;
  int64_t readSize = pipe.ReadSize();
  // The system is short of resources: retry with smaller pieces.
  bool smaller = err.cls == ErrClass::kNoResources && readSize > kMiB;
  // The unbuffered rules refused the read: retry with a larger unit or through the cache.
  bool refused = !smaller && err.cls == ErrClass::kInvalidParam && h.IsDirect() &&
                 TakeReadRefusal(h, ReadUnitOf(h));
  if (!smaller && !refused) return false;
  WaitCondLock guard(pipe.ReqCond());
  if (smaller) {
    pipe.SetReadSize((readSize - 1) / kMiB * kMiB);
    rd.readSizeReduced = true;
  }
  pipe.CancelReqBuf(static_cast<size_t>(req->allocFrom));
  return true;
}

bool Reader::RedoRefusedRead(DataRead& rd, ReadInFlight& read, IoSlot& io) {
  if (!io.err.Failed() || io.err.cls != ErrClass::kInvalidParam || read.directUnit == 0) {
    return false;
  }
  FileHandle& h = rd.file->handle;
  // Later reads of a file already switched to the cache are read again without asking.
  if (h.IsDirect() && !TakeReadRefusal(h, read.directUnit)) return false;
  int64_t ask = read.expect;
  SysErr err;
  if (!FitReadToHandle(h, *read.req, read.offset, read.expect, &ask, &err)) return false;
  IoSlot again;
  again.buf = io.buf;
  again.size = static_cast<uint32_t>(ask);
  again.enough = static_cast<uint32_t>(read.expect);
  again.offset = read.offset;
  io = again;
  read.directUnit = h.IsDirect() ? static_cast<uint32_t>(ReadUnitOf(h)) : 0;
  if (rd.queue->StartRead(h, &io, &err)) return true;
  io.err = err;
  return false;
}

size_t Reader::FreeReadSlot() const {
  size_t slot = 0;
  while (slot < readSlotBusy.size() && readSlotBusy[slot]) ++slot;
  assert(slot < readSlotBusy.size() && "no more reads in flight than read slots");
  return slot;
}

bool Reader::CompleteOldest(DataRead& rd, int32_t firstCmd) {
  ReadInFlight& oldest = readsInFlight.front();
  if (oldest.slot >= 0) {
    if (!FinishRead(rd, oldest)) return false;
  } else {
    Count(Total::readTrans, oldest.expect);  // a hole
  }
  if (oldest.offset + oldest.expect >= rd.size && !StillAsOpened(rd)) return false;
  return SendOldest(rd, firstCmd);
}

bool Reader::FinishRead(DataRead& rd, ReadInFlight& read) {
  IoSlot& io = readSlots[static_cast<size_t>(read.slot)];
  do {
    while (rd.queue->WaitIo(&io, kIoWaitStepMs) == IoWait::kTimeout) {
      if (Aborted()) break;
    }
    if (io.state != IoState::kDone && Aborted()) {
      rd.halt = ReadHalt::kStopped;
      return false;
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
  // The file ended early, or holds more than it did when it was opened. A data range that
  // ends inside the file reads on past its end when the unbuffered rules round it up.
  bool atEnd = read.offset + read.expect >= rd.size;
  int64_t got = static_cast<int64_t>(io.done);
  if (got < read.expect || (got > read.expect && atEnd)) {
    rd.halt = ReadHalt::kModified;
    return false;
  }
  read.req->readSize = static_cast<int32_t>(read.expect);
  return true;
}

bool Reader::StillAsOpened(DataRead& rd) {
  const EntryInfo& atOpen = rd.file->atOpen;
  EntryInfo now;
  if (!fs->StatHandle(rd.file->handle, &now, &rd.haltErr)) {
    rd.halt = ReadHalt::kFailed;
    return false;
  }
  // A new or removed name changes the change time alone: the run's own writer does that when
  // it replaces a destination entry that is another name of this file.
  bool onlyRelinked = now.linkCount != atOpen.linkCount;
  if (now.size != atOpen.size || now.writeTime != atOpen.writeTime ||
      (now.changeTime != atOpen.changeTime && !onlyRelinked)) {
    rd.halt = ReadHalt::kModified;
    return false;
  }
  return true;
}

bool Reader::SendOldest(DataRead& rd, int32_t firstCmd) {
  ReqPipeline& pipe = *ctx.pipeline;
  {
    WaitCondLock guard(pipe.ReqCond());
    bool sent = pipe.SendRequest(rd.anySent ? REQ_DATA : firstCmd, readsInFlight.front().req);
    readsInFlight.pop_front();
    if (!sent) {
      rd.halt = ReadHalt::kStopped;
      return false;
    }
  }
  rd.anySent = true;
  return true;
}

void Reader::PaceReads() {
  // On one disk a nearly full batch is handed over only once this file's reads are all
  // in: the writer must never write while a read is still in flight.
  if (readsInFlight.empty()) {
    BetweenRequests();
  } else {
    ctx.speed->SpeedWait();
  }
  // Move on different disks: sources whose copies are done make room in a long file.
  if (ctx.moveList != nullptr && !ctx.pipeline->SameDisk()) (void)FlushMoveList(false);
}

bool Reader::EndDataRead(DataRead& rd) {
  ReqPipeline& pipe = *ctx.pipeline;
  if (!readsInFlight.empty()) {
    // Every read still in flight finishes before its region is given back.
    rd.queue->CancelIo(rd.file->handle);
    for (const ReadInFlight& read : readsInFlight) {
      if (read.slot < 0) continue;
      (void)rd.queue->WaitIo(&readSlots[static_cast<size_t>(read.slot)], 0);
      readSlotBusy[static_cast<size_t>(read.slot)] = false;
    }
    WaitCondLock guard(pipe.ReqCond());
    pipe.CancelReqBuf(static_cast<size_t>(readsInFlight.front().req->allocFrom));
    readsInFlight.clear();
  }
  if (rd.readSizeReduced) {
    int64_t endReadSize = pipe.ReadSize();
    if (endReadSize < rd.startReadSize) {
      char text[96];
      snprintf(text, sizeof text, "Reduce MaxIO(%c) size (%dMB -> %dMB)", 'R',
               static_cast<int>(rd.startReadSize / kMiB), static_cast<int>(endReadSize / kMiB));
      engine->errorText.AppendLine(text);
    }
  }
  if (rd.halt == ReadHalt::kNone) return true;
  if (rd.halt == ReadHalt::kStopped) return false;
  bool modified = rd.halt == ReadHalt::kModified;
  SendReadError(rd.file->entry, "ReadFile", modified ? SysErr() : rd.haltErr, modified, rd.anySent);
  return false;
}

}  // namespace trx
