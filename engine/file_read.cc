// Reading the files the walk decided to copy: the open-ahead through the open workers, the
// data loop with several reads in flight per file, sparse holes, links and special files, the
// security and EA blocks, the modified-file check and the read errors.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "engine/engine_internal.h"
#include "engine/move_list.h"
#include "engine/reader.h"
#include "engine/req_header.h"
#include "engine/req_pipeline.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "engine/volume.h"

namespace trx {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
// Smaller files are read one request at a time: splitting them gains nothing.
constexpr int64_t kAsyncMinSize = 512 * 1024;
constexpr int kIoWaitStepMs = 250;

int64_t RoundUpTo(int64_t n, int64_t unit) { return unit <= 1 ? n : (n + unit - 1) / unit * unit; }

// One request of the file being read: its region, and the read filling it (slot < 0: a hole,
// which carries only its range).
struct PendingRead {
  ReqHeader* req = nullptr;
  int slot = -1;
  int64_t offset = 0;
  int64_t expect = 0;  // bytes of the file this request holds
};

}  // namespace

bool Reader::AddToOpenList(FileEntry* e, bool followed) {
  if (openCount >= openList.size()) {
    engine->Fatal("Can't too many open stream");
    return false;
  }
  OpenSlot& slot = openList[openCount];
  slot = OpenSlot();
  slot.entry = e;
  slot.followed = followed;
  e->handle = static_cast<int32_t>(openCount);
  ++openCount;
  // Only the real pass opens anything; special files and links are never opened, but their
  // blocks are read by name when ACL copying is on.
  bool isFile = e->kind == EntryKind::kFile;
  // A pseudo file system reports sizes that say nothing of the content (0 for most of proc).
  slot.pseudo = realPass && isFile && OnPseudoFs(e, followed);
  bool needOpen = realPass && ((isFile && (e->size > 0 || slot.pseudo || plan.aclCopy)) ||
                               (!isFile && plan.aclCopy));
  if (!needOpen) return true;
  slot.queued = true;
  if (ctx.openQueue->QueueOpen(srcPath, e)) return true;
  slot.queued = false;
  if (Aborted()) return false;
  // The queue refused: read what is queued so far, then open this one alone.
  ReadQueuedFiles();
  return !Aborted();
}

void Reader::OpenQueued(const OpenDat& job) {
  FileEntry* e = job.entry;
  OpenSlot& slot = openList[static_cast<size_t>(e->handle)];
  const DirHandle& dir = *openDir;
  std::string_view name = e->Name();
  bool aclCopy = plan.aclCopy;
  SysErr err;
  if (e->kind == EntryKind::kFile) {
    OpenOpts opts;
    opts.access = OpenAccess::kRead;
    // Sources are read past the cache unless the settings ask for it: a large copy must not
    // push everything else out of memory.
    // Sparse files are read range by range, often in small pieces: through the cache.
    opts.direct = (plan.req.flags & CF_READ_OSBUF) == 0 && !slot.pseudo && e->allocated >= e->size;
    opts.sequential = true;
    opts.followLinks = slot.followed;
    // The file as it is at the open: what is copied, and what the end of reading compares with.
    opts.info = &slot.atOpen;
    if (!fs->OpenFile(dir, name, opts, &slot.handle, &err)) {
      e->openError = err;
      return;
    }
    slot.statOk = true;
    if (aclCopy && (!fs->ReadExtra(slot.handle, ExtraKind::kSecurity, &slot.acl, &err) ||
                    !fs->ReadExtra(slot.handle, ExtraKind::kEa, &slot.ea, &err))) {
      slot.extraErr = err;
    }
  } else if (aclCopy && (!fs->ReadExtraAt(dir, name, ExtraKind::kSecurity, &slot.acl, &err) ||
                         !fs->ReadExtraAt(dir, name, ExtraKind::kEa, &slot.ea, &err))) {
    slot.extraErr = err;
  }
  if (Aborted()) slot.handle.Reset();
}

void Reader::ReadQueuedFiles() {
  if (openCount == 0) return;
  bool anyQueued = false;
  for (size_t i = 0; i < openCount; ++i) anyQueued = anyQueued || openList[i].queued;
  if (anyQueued && !ctx.openQueue->WaitOpens()) {
    // Aborted with opens possibly still under way: their slots are left to the workers and
    // closed with the reader.
    openCount = 0;
    return;
  }
  for (size_t i = 0; i < openCount && !Aborted(); ++i) {
    ReadOneEntry(openList[i]);
    BetweenRequests();
  }
  CloseOpenList();
}

void Reader::CloseOpenList() {
  for (size_t i = 0; i < openCount; ++i) openList[i] = OpenSlot();
  openCount = 0;
}

void Reader::ReadOneEntry(OpenSlot& slot) {
  FileEntry* e = slot.entry;
  std::string path = SrcPathOf(e->Name());
  if (slot.statOk) {
    // The file may have changed since it was listed: it is copied as it was when opened.
    e->size = slot.atOpen.size;
    e->allocated = slot.atOpen.allocated;
    e->mtime = slot.atOpen.writeTime;
    e->atime = slot.atOpen.accessTime;
    e->mtimeNs = slot.atOpen.writeTimeNs;
    e->atimeNs = slot.atOpen.accessTimeNs;
    e->changeTime = slot.atOpen.changeTime;
    e->linkCount = slot.atOpen.linkCount;
    // Any other process may write while it is read (there are no sharing modes).
    e->state |= kEntryWriteShared;
  }
  int32_t cmd = plan.aclCopy ? REQ_FILE_EXT : REQ_FILE;

  const bool move = plan.req.mode == CopyMode::Move;
  if (!realPass) {
    bool sent = SendPlain(cmd, e);
    if (move && sent) (void)AddToMoveList(e, MoveList::MovePending);
    Count(Total::readTrans, e->size);
    if (engine->estimating.load(std::memory_order_relaxed) &&
        (plan.req.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) != 0) {
      Count(Total::verifyTrans, e->size);
      Count(Total::verifyFiles, 1);
    }
    return;
  }
  if (e->size < 0) {
    Count(Total::rErrFiles, 1);
    Report("Too big file", path, kErrNoSysText, SysErr());
    return;
  }
  if (linkDest && e->kind == EntryKind::kFile && e->linkCount > 1) {
    if (linkIds.count(e->id) != 0) {
      // Another name of a file already sent: the writer links it to the first copy.
      static_assert(sizeof(FileId) <= sizeof(e->digest), "the identity fits the digest field");
      std::memcpy(e->digest, &e->id, sizeof(FileId));
      if (SendPlain(REQ_HARDLINK, e) && move) (void)AddToMoveList(e, MoveList::MovePending);
      return;
    }
    linkIds.insert(e->id);
  }
  if (plan.aclCopy) {
    if (slot.extraErr.Failed() && (plan.req.flags & CF_ACLERR_LOG) != 0 &&
        !Report("BackupRead(ACL/EADATA)", path, 0, slot.extraErr)) {
      return;
    }
    e->aclSize = static_cast<int32_t>(slot.acl.size());
    e->eaSize = static_cast<int32_t>(slot.ea.size());
  }

  bool ok = false;
  bool sent = false;  // the writer got something of this file, and reports on it
  if (e->kind == EntryKind::kSymlink) {
    ok = ReadLinkData(slot, cmd);
    sent = ok;
  } else if (e->kind == EntryKind::kFile && slot.queued && !slot.handle.IsOpen()) {
    Count(Total::rErrFiles, 1);
    Count(Total::rErrTrans, e->size);
    Report("OpenFile", path, 0, e->openError);
    return;
  } else if (slot.pseudo) {
    ok = ReadPseudoFile(slot, cmd, &sent);
  } else if (e->kind != EntryKind::kFile || e->size == 0) {
    // Special files are sent as files of size 0 carrying their type; they are never opened.
    ok = SendPlain(cmd, e);
    sent = ok;
  } else {
    ok = ReadData(slot, cmd, &sent);
  }
  if (ok && cmd == REQ_FILE_EXT) ok = SendExtraBlocks(slot);
  // Move: the writer's report decides; a file not sent at all stays where it is.
  if (move && sent && !Aborted()) {
    (void)AddToMoveList(e, ok ? MoveList::MovePending : MoveList::MoveReadFailed);
  }
}

bool Reader::ReadLinkData(OpenSlot& slot, int32_t cmd) {
  FileEntry* e = slot.entry;
  std::string target;
  SysErr err;
  if (!fs->ReadLinkAt(*openDir, e->Name(), &target, &err)) {
    Count(Total::rErrFiles, 1);
    Report("ReadReparse(File)", SrcPathOf(e->Name()), 0, err);
    return false;
  }
  e->reparseSize = static_cast<int32_t>(target.size());
  bool tooBig = false;
  if (!SendWithData(cmd, e, target, &tooBig)) return false;
  if (!tooBig) return true;
  Count(Total::rErrFiles, 1);
  Report("ReadReparse(File) too big", SrcPathOf(e->Name()), kErrNoSysText, SysErr());
  return false;
}

bool Reader::SendExtraBlocks(OpenSlot& slot) {
  FileEntry* e = slot.entry;
  bool logErrors = (plan.req.flags & CF_ACLERR_LOG) != 0;
  bool tooBig = false;
  if (!slot.acl.empty()) {
    if (!SendWithData(REQ_ACL, e, slot.acl, &tooBig)) return false;
    if (tooBig && logErrors &&
        !Report("Too big acl", SrcPathOf(e->Name()), kErrNoSysText, SysErr())) {
      return false;
    }
  }
  if (!slot.ea.empty()) {
    if (!SendWithData(REQ_EA, e, slot.ea, &tooBig)) return false;
    if (tooBig && logErrors &&
        !Report("Too big ead", SrcPathOf(e->Name()), kErrNoSysText, SysErr())) {
      return false;
    }
  }
  return SendPlain(REQ_FILE_END, nullptr);
}

bool Reader::SendReadError(FileEntry* e, const char* label, SysErr err, bool modified,
                           bool anySent) {
  Count(Total::rErrFiles, 1);
  Count(Total::rErrTrans, e->size);
  // The writer drops the partial file before anyone is asked about the error.
  if (anySent) (void)SendPlain(REQ_DATA_ERR, e);
  return Report(label, SrcPathOf(e->Name()), modified ? kErrModified : 0, err);
}

bool Reader::ReadData(OpenSlot& slot, int32_t firstCmd, bool* anySent) {
  FileEntry* e = slot.entry;
  FileHandle& h = slot.handle;
  ReqPipeline& pipe = *ctx.pipeline;
  const int64_t size = e->size;
  const uint64_t flags = plan.req.flags;

  bool cardRule = (plan.srcVol.flags & VOL_CARD) != 0 && (flags & CF_SDCARD_OVL) == 0;
  size_t inFlightMax = plan.overlapped && size >= kAsyncMinSize && !cardRule ? readSlots.size() : 1;
  // One request at a time gains nothing from the asynchronous queue: a plain read is cheaper.
  IoQueue& queue = inFlightMax > 1 ? *ioQueue : *syncIo;
  std::vector<bool> slotBusy(readSlots.size(), false);

  // Sparse sources: only their data ranges are read; a hole, however long, becomes one request
  // that carries its range and no data.
  bool sparse = slot.statOk && IsSparseEntry(slot.atOpen);
  int64_t dataStart = 0;
  int64_t dataEnd = size;
  if (sparse && !fs->NextDataRange(h, 0, &dataStart, &dataEnd, nullptr)) {
    sparse = false;  // the ranges cannot be had: read it all
    dataStart = 0;
    dataEnd = size;
  }

  std::deque<PendingRead> pending;
  int64_t next = 0;
  bool first = true;
  bool failed = false;
  bool modified = false;
  bool cancelled = false;
  bool stopped = false;
  SysErr failErr;
  int64_t startReadSize = pipe.ReadSize();
  bool reduced = false;

  auto giveBackUnsent = [&]() {
    if (pending.empty()) return;
    WaitCondLock guard(pipe.ReqCond());
    pipe.CancelReqBuf(static_cast<size_t>(pending.front().req->allocFrom));
    pending.clear();
  };

  while (true) {
    if (Aborted()) {
      stopped = true;
      break;
    }
    bool mayStart = next < size && pending.size() < inFlightMax &&
                    (pending.empty() || (!pipe.BatchNearlyFull() && ctx.control->WaitLevel() == 0));
    if (mayStart) {
      // What the next request holds: data up to the end of the current data range, or the
      // hole before the next one.
      int64_t want = size - next;
      bool hole = false;
      if (sparse) {
        if (dataStart >= 0 && dataEnd <= next &&
            !fs->NextDataRange(h, next, &dataStart, &dataEnd, nullptr)) {
          dataStart = next;  // unknown from here on: read the rest
          dataEnd = size;
        }
        if (dataStart < 0) {
          hole = true;  // no data after next: the rest is a hole
        } else if (next < dataStart) {
          hole = true;
          want = std::min(want, dataStart - next);
        } else {
          want = std::min(want, dataEnd - next);
        }
      }
      ReqHeader* req = nullptr;
      bool blocked = false;
      {
        WaitCondLock guard(pipe.ReqCond());
        if (pipe.TakeCancelMarker(e->entrySeq)) {
          cancelled = true;
        } else {
          req = pipe.AllocReqBuf(e->copySize, hole ? 0 : want, size);
          blocked = req == nullptr && pipe.AllocBlockedByOwn();
        }
      }
      if (cancelled) break;
      if (req == nullptr) {
        if (!blocked || pending.empty()) {
          stopped = true;
          break;
        }
        // Only this file's own unsent requests are in the way: finish the oldest first.
      } else {
        CopyEntryToPayload(*e, req->Payload());
        req->offset = next;
        if (hole) {
          req->reqFlags |= REQF_HOLE;
          req->holeSize = want;
          pending.push_back({req, -1, next, want});
          next += want;
          continue;
        }
        int64_t len = std::min<int64_t>(req->bufSize, want);
        int64_t ask = len;
        if (h.IsDirect()) {
          int64_t unit = std::max<uint32_t>(h.OffsetAlign(), 1);
          int64_t memUnit = std::max<uint32_t>(h.MemAlign(), 1);
          ask = RoundUpTo(len, unit);
          bool aligned = ask <= req->bufSize && next % unit == 0 &&
                         reinterpret_cast<uintptr_t>(req->data) % memUnit == 0;
          // A piece the unbuffered rules cannot take is read through the cache instead.
          if (!aligned) {
            ask = len;
            if (!fs->SwitchToBuffered(&h, &failErr)) {
              pending.push_back({req, -1, next, 0});
              failed = true;
              break;
            }
          }
        }
        int slotIndex = 0;
        while (slotBusy[static_cast<size_t>(slotIndex)]) ++slotIndex;
        IoSlot& io = readSlots[static_cast<size_t>(slotIndex)];
        io = IoSlot();
        io.buf = req->data;
        io.size = static_cast<uint32_t>(ask);
        io.offset = next;
        SysErr err;
        if (!queue.StartRead(h, &io, &err)) {
          int64_t readSize = pipe.ReadSize();
          if (err.cls == ErrClass::kNoResources && readSize > kMiB) {
            // The system is short of resources: retry with smaller pieces.
            WaitCondLock guard(pipe.ReqCond());
            pipe.SetReadSize((readSize - 1) / kMiB * kMiB);
            pipe.CancelReqBuf(static_cast<size_t>(req->allocFrom));
            reduced = true;
            continue;
          }
          if (err.cls == ErrClass::kInvalidParam && h.IsDirect() &&
              fs->SwitchToBuffered(&h, nullptr)) {
            WaitCondLock guard(pipe.ReqCond());
            pipe.CancelReqBuf(static_cast<size_t>(req->allocFrom));
            continue;
          }
          pending.push_back({req, -1, next, 0});
          failed = true;
          failErr = err;
          break;
        }
        slotBusy[static_cast<size_t>(slotIndex)] = true;
        pending.push_back({req, slotIndex, next, len});
        next += len;
        continue;
      }
    }
    if (pending.empty()) break;

    // Complete the oldest request and send it: requests go out in the order they were made.
    PendingRead p = pending.front();
    if (p.slot >= 0) {
      IoSlot& io = readSlots[static_cast<size_t>(p.slot)];
      while (queue.WaitIo(&io, kIoWaitStepMs) == IoWait::kTimeout) {
        if (Aborted()) break;
      }
      if (io.state != IoState::kDone && Aborted()) {
        stopped = true;
        break;
      }
      slotBusy[static_cast<size_t>(p.slot)] = false;
      pending.front().slot = -1;
      if (io.err.Failed()) {
        failed = true;
        failErr = io.err;
        break;
      }
      Count(Total::readTrans, std::min<int64_t>(io.done, p.expect));
      // The file ended early, or holds more than it did when it was opened. A data range that
      // ends inside the file reads on past its end when the unbuffered rules round it up.
      bool atEnd = p.offset + p.expect >= size;
      int64_t got = static_cast<int64_t>(io.done);
      if (got < p.expect || (got > p.expect && atEnd)) {
        failed = true;
        modified = true;
        break;
      }
      p.req->readSize = static_cast<int32_t>(p.expect);
    } else {
      Count(Total::readTrans, p.expect);
    }
    if (p.offset + p.expect >= size) {
      // Last request: the file must still be what was opened, or the copy would mix versions.
      EntryInfo now;
      SysErr err;
      if (!fs->StatHandle(h, &now, &err)) {
        failed = true;
        failErr = err;
        break;
      }
      if (now.size != slot.atOpen.size || now.writeTime != slot.atOpen.writeTime ||
          now.changeTime != slot.atOpen.changeTime) {
        failed = true;
        modified = true;
        break;
      }
    }
    {
      WaitCondLock guard(pipe.ReqCond());
      if (!pipe.SendRequest(first ? firstCmd : REQ_DATA, p.req)) {
        pending.pop_front();
        stopped = true;
        break;
      }
    }
    pending.pop_front();
    first = false;
    *anySent = true;
    if (next >= size && pending.empty()) break;
    // On one disk a nearly full batch is handed over only once this file's reads are all
    // in: the writer must never write while a read is still in flight.
    if (pending.empty()) {
      BetweenRequests();
    } else {
      ctx.speed->SpeedWait();
    }
    // Move on different disks: sources whose copies are done make room in a long file.
    if (ctx.moveList != nullptr && !pipe.SameDisk()) (void)FlushMoveList(false);
  }

  if (!pending.empty()) {
    // Every read still in flight finishes before its region is given back.
    queue.CancelIo(h);
    for (PendingRead& p : pending) {
      if (p.slot >= 0) (void)queue.WaitIo(&readSlots[static_cast<size_t>(p.slot)], 0);
    }
    giveBackUnsent();
  }
  if (reduced) {
    int64_t endReadSize = pipe.ReadSize();
    if (endReadSize < startReadSize) {
      char text[96];
      snprintf(text, sizeof text, "Reduce MaxIO(%c) size (%dMB -> %dMB)", 'R',
               static_cast<int>(startReadSize / kMiB), static_cast<int>(endReadSize / kMiB));
      engine->errorText.AppendLine(text);
    }
  }
  if (cancelled || stopped) return false;
  if (failed) {
    SendReadError(e, "ReadFile", modified ? SysErr() : failErr, modified, *anySent);
    return false;
  }
  return true;
}

}  // namespace trx
