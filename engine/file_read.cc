// Reading the files the walk decided to copy: the open-ahead through the open workers, links
// and special files, the security and EA blocks and the read errors. The data itself is read in
// file_read_data.cc.
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/move_list.h"
#include "engine/reader.h"
#include "engine/req_header.h"
#include "engine/tarvonix.h"
#include "engine/volume.h"

namespace trx {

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
  openDone[openCount - 1].store(false, std::memory_order_relaxed);
  if (ctx.openQueue->QueueOpen(srcPath, e)) return true;
  slot.queued = false;
  if (Aborted()) return false;
  // The queue refused: read what is queued so far, then open this one alone.
  ReadQueuedFiles();
  return !Aborted();
}

void Reader::OpenQueued(const OpenDat& job) {
  OpenEntry(job);
  // Last: the reader may take the slot from here on.
  openDone[static_cast<size_t>(job.entry->handle)].store(true, std::memory_order_release);
}

void Reader::OpenEntry(const OpenDat& job) {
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
    bool direct = (plan.req.flags & CF_READ_OSBUF) == 0 && !slot.pseudo && e->allocated >= e->size;
    // A file whose data is all in memory is read from there: it takes no one's cache, and one
    // copy out of memory costs less than reading the disk again beside the writes (the writer
    // writes large files unbuffered, so the data is copied once). A file only partly in memory
    // is read past the cache as a whole.
    bool askCache = direct;
    opts.direct = direct && !askCache;
    opts.sequential = true;
    opts.followLinks = slot.followed;
    // The file as it is at the open: what is copied, and what the end of reading compares with.
    opts.info = &slot.atOpen;
    if (!fs->OpenFile(dir, name, opts, &slot.handle, &err)) {
      e->openError = err;
      return;
    }
    slot.statOk = true;
    if (askCache && !fs->IsCached(slot.handle, 0, slot.atOpen.size)) {
      (void)fs->SwitchToDirect(&slot.handle, nullptr);
    }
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
  // Files are taken in order as their opens finish; small ones are read many at a time and
  // sent in order, anything else once the reads before it are sent.
  size_t next = 0;
  bool stop = false;
  while (!stop && !Aborted() && (next < openCount || !smallReads.empty())) {
    // What is already read goes to the writer at once, oldest first.
    if (!smallReads.empty() && OldestSmallReadDone()) {
      if (!CompleteSmallRead(&stop) && !stop) EndFailedSmallRead(&next);
      continue;
    }
    bool mayStart =
        next < openCount && smallReads.size() < kSmallReadsInFlight &&
        (smallReads.empty() || (!ctx.pipeline->BatchNearlyFull() && ctx.control->WaitLevel() == 0));
    if (mayStart) {
      OpenSlot& slot = openList[next];
      // The reads in flight go on meanwhile; the wait helps with the opens.
      if (slot.queued && !openDone[next].load(std::memory_order_acquire) &&
          !ctx.openQueue->WaitOpen(openDone[next])) {
        break;
      }
      if (OpenFailedAlone(slot)) {
        // Its report sends nothing: the reads in flight need not be sent first.
        ReadOneEntry(slot);
        ++next;
        continue;
      }
      SmallStart start = StartSmallRead(next);
      if (start == SmallStart::kStarted || start == SmallStart::kEnded) {
        ++next;
        continue;
      }
      if (start == SmallStart::kOrdinary && smallReads.empty()) {
        ReadOneEntry(slot);
        BetweenRequests();
        ++next;
        continue;
      }
    }
    // The oldest read goes first: the ring's room or an ordinary file waits for it.
    if (!CompleteSmallRead(&stop) && !stop) EndFailedSmallRead(&next);
  }
  if (!smallReads.empty()) (void)PullBackSmallReads(0);
  if (anyQueued && !ctx.openQueue->WaitOpens()) {
    // Aborted with opens possibly still under way: their slots are left to the workers and
    // closed with the reader.
    openCount = 0;
    return;
  }
  CloseOpenList();
}

void Reader::CloseOpenList() {
  for (size_t i = 0; i < openCount; ++i) openList[i] = OpenSlot();
  openCount = 0;
}

void Reader::ApplyOpenState(OpenSlot& slot) {
  FileEntry* e = slot.entry;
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
}

void Reader::ReadOneEntry(OpenSlot& slot) {
  FileEntry* e = slot.entry;
  std::string path = SrcPathOf(e->Name());
  ApplyOpenState(slot);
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

}  // namespace trx
