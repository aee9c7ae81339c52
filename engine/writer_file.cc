// The writer's files: creating each destination file relative to its directory handle,
// writing its data asynchronously (unbuffered where the file allows it, with the exact-length
// tail rule), its extra data, mode and times, and removing what a failed copy left behind.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/byte_units.h"
#include "engine/digest.h"
#include "engine/error_text.h"
#include "engine/file_entry.h"
#include "engine/force_ops.h"
#include "engine/req_pipeline.h"
#include "engine/tarvonix.h"
#include "engine/writer.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// Smaller files are written with plain synchronous calls: overlapping gains them nothing.
constexpr int64_t kAsyncMinSize = 512 * 1024;
constexpr uint32_t kWaitPollMs = 250;
// Attempts at a free temporary name for a replacement before giving up.
constexpr int kReplacementNameTries = 100;
// Modification time of a file waiting for its verification stamp: 1980-01-02 00:00:00 UTC.
constexpr int64_t kPlaceholderTime = 0x01A8E8690C3F4000;

bool IsSpecialKind(EntryKind kind) {
  return kind == EntryKind::kFifo || kind == EntryKind::kSocket || kind == EntryKind::kCharDev ||
         kind == EntryKind::kBlockDev;
}

}  // namespace

// --- one file --------------------------------------------------------------------------------

void Writer::WriteFileEntry(ReqHeader* req) {
  const FileEntry& first = *req->Entry();
  const uint64_t flags = plan->req.flags;
  FileJob job;
  job.reportsBefore = reportCount;
  job.cmd = req->cmd;
  job.dir = &levels.back();
  job.name = DupName(first.Name(), first.dupNo);
  job.isReparse = first.IsReparse() && (flags & CF_FOLLOW_REPARSE) == 0;
  job.size = job.isReparse || first.kind != EntryKind::kFile ? 0 : first.size;
  dstPath.resize(job.dir->pathLen);
  dstPath += job.name;
  const bool isHardLink = job.cmd == REQ_HARDLINK;

  if (!RealPass()) {
    // Listing and estimating: count (and, listing, log) what would be written.
    if (isHardLink) {
      Count(Total::linkFiles, 1);
      ctx.engine->ListLine(dstPath, LK_HARDLINK);
    } else if (plan->req.mode != CopyMode::Verify && job.cmd != REQ_RECOPY) {
      Count(Total::writeFiles, 1);
      Count(Total::writeTrans, job.size);
      ctx.engine->ListLine(dstPath, job.isReparse ? LK_LINK : LK_FILE, first.mtime, job.size);
    }
    ReportMove(first.entrySeq, true);  // a listing moves nothing, but shows what would go
    return;
  }
  if (job.cmd == REQ_RECOPY) {
    // The destination stays as it is; only its check is due.
    if (verifier != nullptr) {
      lastWriteCached = false;  // written by an earlier run
      QueueVerify(first, WriteVerifier::Item::kFile, job.size);
      return;
    }
    Trace("writer: recopy skip (no verification)\n");
    ReportMove(first.entrySeq, true);
    return;
  }

  // The first request may be released before the file is done: keep the entry.
  entryCopy.assign((static_cast<size_t>(first.copySize) + 7) / 8, 0);
  std::memcpy(entryCopy.data(), &first, static_cast<size_t>(first.copySize));
  job.entry = reinterpret_cast<const FileEntry*>(entryCopy.data());
  const FileEntry& e = *job.entry;
  const uint32_t dstFlags = plan->dst.vol.flags;
  job.sparseDest =
      e.kind == EntryKind::kFile && e.allocated < e.size && (dstFlags & VOL_SPARSE) != 0;
  // A sparse file comes in pieces as small as its data ranges: the cache gathers them, where
  // unbuffered each would be one synchronous write.
  job.unbuffered =
      (flags & CF_WRITE_OSBUF) == 0 && job.size >= minSize && !job.isReparse && !job.sparseDest;
  job.truncateTail = (flags & CF_WRITE_TRUNCATE) != 0 &&
                     ((flags & CF_SDCARD_OVL) != 0 || (dstFlags & VOL_CARD) == 0);
  // A replaced file is a new file anyway (see OpenDstFile); a hard link needs its name free.
  const bool deleteFirst =
      (e.state & kEntryReplaceLink) != 0 || (flags & CF_RECREATE) != 0 ||
      ((flags & CF_FOLLOW_REPARSE) != 0 && (flags & (CF_DEL_BEFORE_WRITE | CF_WRITE_OSBUF)) != 0) ||
      (linkDest && isHardLink);

  bool ok = false;
  const char* createLabel = isHardLink ? "CreateHardLink" : "CreateFile";
  if (!job.dir->handle.IsOpen()) {
    Report(createLabel, 0, job.dir->missing);
  } else if (!RefuseSameFile(job)) {
    // A link recreated as a link replaces what is there by a rename; anything else goes first.
    if (deleteFirst && !job.isReparse) {
      SysErr err;
      (void)ForceDeleteFile(fs, job.dir->handle, job.name,
                            static_cast<uint32_t>(plan->req.aclReset) | kForceClearAttrs, &err);
    }
    if (isHardLink) {
      ok = WriteHardLink(job);
    } else if (job.isReparse) {
      std::string_view target;
      if (req->data != nullptr && req->readSize > 0) {
        target = std::string_view(req->data, static_cast<size_t>(req->readSize));
      }
      ok = WriteSymlink(job, target);
    } else if (IsSpecialKind(e.kind)) {
      ok = WriteSpecial(job);
    } else {
      ok = OpenDstFile(job, req);  // also writes the data; req may be released afterwards
    }
  }
  req = nullptr;
  if (!ok) FailFile(job, true);
  if (job.cmd == REQ_FILE_EXT) {
    // It must consume the file's extra requests whatever became of the data.
    (void)WriteExtraData(job, ok);
    if (job.failed) ok = false;
  }
  if (ok && !isHardLink && !FinishFileMeta(job)) {
    ok = false;
    FailFile(job, true);
  }
  job.file.Reset();
  job.tail.Reset();
  if (!ok || Aborted()) {
    // The source of a failed copy stays where it is.
    if (!Aborted()) ReportMove(job.entry->entrySeq, false);
    return;
  }

  // Test mode: a file deleted on close has nothing left to read back, and one written from the
  // ring's start holds other bytes than those digested.
  const bool deletedOnClose = TestDeleteOnClose() && DeleteClosedTestFile(job);
  const bool noReadBack = deletedOnClose || TestWritesRingStart();
  if (isHardLink) {
    Count(Total::linkFiles, 1);
  } else {
    Count(Total::writeFiles, 1);
    RememberFirstLink(job);
  }
  const uint32_t vf = plan->req.verifyFlags;
  // The per-file log line; with verification the verifier logs the file once checked.
  if ((vf & (VF_VERIFY | VF_VERIFY_BOTH)) == 0) {
    if (isHardLink) {
      ctx.engine->ListLine(dstPath, LK_HARDLINK);
    } else if ((vf & VF_HASH_ONLY) != 0 && e.kind == EntryKind::kFile && !job.isReparse) {
      const int algorithm = DigestIdFromVerifyFlags(vf);
      ListDigest digest{DigestName(algorithm), e.digest, DigestSize(algorithm)};
      ctx.engine->ListLine(dstPath, LK_FILE | LK_HASH_UPPER, e.mtime, job.size, &digest);
    } else {
      ctx.engine->ListLine(dstPath, job.isReparse ? LK_LINK : LK_FILE, e.mtime, job.size);
    }
  }
  if (verifier != nullptr && !noReadBack && (e.kind == EntryKind::kFile || isHardLink)) {
    QueueVerify(e,
                isHardLink      ? WriteVerifier::Item::kHardLink
                : job.isReparse ? WriteVerifier::Item::kSymlink
                                : WriteVerifier::Item::kFile,
                job.size);
  } else {
    if (verifier != nullptr)
      ctx.engine->ListLine(dstPath, job.isReparse ? LK_LINK : LK_FILE, e.mtime, job.size);
    ReportMove(e.entrySeq, true);
  }
}

void Writer::QueueVerify(const FileEntry& e, WriteVerifier::Item::Kind kind, int64_t size) {
  WriteVerifier::Item item;
  item.entrySeq = e.entrySeq;
  item.size = size;
  item.mtime = e.mtime;
  item.mtimeNs = e.mtimeNs;
  item.kind = kind;
  item.cached = kind == WriteVerifier::Item::kFile && lastWriteCached;
  std::memcpy(item.expected, e.digest, sizeof(item.expected));
  item.dstRel = dstPath.substr(std::min(dstPath.size(), levels[0].pathLen));
  // The source: the same place below the walked source directory, under its own name (the
  // copy's may carry a duplicate number).
  size_t dirLen = dstPath.size() >= levels[0].pathLen ? dstPath.rfind('/') + 1 : 0;
  item.srcPath = srcBase + dstPath.substr(levels[0].pathLen, dirLen - levels[0].pathLen);
  item.srcPath += e.Name();
  bool full = verifier->Add(std::move(item), levels[0].handle);
  const uint64_t flags = plan->req.flags;
  if (full) {
    FlushVerify(WriteVerifier::FlushMode::kWait);
  } else if (ctx.moveList != nullptr && (flags & CF_SERIAL_VERIFY_MOVE) != 0) {
    FlushVerify(WriteVerifier::FlushMode::kPlain);
  }
}

void Writer::FlushVerify(WriteVerifier::FlushMode mode) {
  if (verifier == nullptr) return;
  verifier->Flush(levels[0].handle, mode);
}

bool Writer::RefuseSameFile(FileJob& job) {
  // Writing over the source itself (the destination is another link of it) would destroy
  // the data being copied. A directory this run made holds only what the run wrote there.
  if (job.dir->madeHere) return false;
  EntryInfo info;
  if (!fs->StatAt(job.dir->handle, job.name, false, &info, nullptr)) return false;
  if (info.kind != EntryKind::kFile || !(info.id == job.entry->id)) return false;
  Report("Source and DestDir are identical.", kErrNoSysText);
  FailFile(job, false);
  job.quiet = true;  // reported and counted once
  return true;
}

void Writer::FailFile(FileJob& job, bool removePartial) {
  if (job.failed) return;
  job.failed = true;
  CancelWrites(job);
  if (job.file.IsOpen()) {
    // Never leave the size of the source over wrong content: a later comparison must see
    // this file as different even if the deletion below is refused.
    (void)fs->SetSize(job.file, 0, nullptr);
  }
  job.tail.Reset();
  job.file.Reset();
  // A replacement's temporary goes whatever the caller asks: the old file keeps its name.
  if ((removePartial || !job.tempName.empty()) && job.opened) {
    SysErr err;
    if (!ForceDeleteFile(fs, job.dir->handle, job.WrittenName(),
                         static_cast<uint32_t>(plan->req.aclReset) | kForceClearAttrs, &err)) {
      Trace("writer: partial file not removed (%d)\n", err.code);
    }
    job.opened = false;
    job.tempName.clear();
  }
  // A file cut short by a stop of the run is not a file error; one whose own error stopped
  // the run is.
  if (Aborted() && reportCount == job.reportsBefore) job.quiet = true;
  if (job.quiet) return;
  // Counted also when its error stopped the run: the file was not copied.
  Count(Total::wErrFiles, 1);
  Count(Total::wErrTrans, job.size);
  // The reader stops reading this file after what is already in the ring.
  if (job.entry != nullptr && !Aborted()) SetCancelMarker(job.entry->entrySeq);
}

// --- creating and writing --------------------------------------------------------------------

bool Writer::OpenDstFile(FileJob& job, ReqHeader* first) {
  OpenOpts opts;
  opts.access = OpenAccess::kWrite;
  opts.create = OpenCreate::kCreateNew;
  opts.direct = job.unbuffered;
  opts.sequential = true;
  opts.createMode = 0600;  // the final mode is set after the data
  const uint32_t escalate = static_cast<uint32_t>(plan->req.aclReset) | kForceClearAttrs;
  SysErr err;
  bool opened = CreateOrReplace(job, opts, escalate, &err);
  if (!opened) {
    Report("CreateFile", 0, err);
    return false;
  }
  job.opened = true;
  if (job.size == 0) return true;
  return WriteFileData(job, first);
}

bool Writer::CreateOrReplace(FileJob& job, OpenOpts opts, uint32_t escalate, SysErr* err) {
  const DirHandle& dir = job.dir->handle;
  // The listing saw nothing there, the usual case of a new file: one exclusive create. Should
  // something have appeared meanwhile, it is looked at like an entry the listing saw.
  if ((job.entry->state & kEntryExistsAtDest) == 0) {
    if (ForceCreateFile(fs, dir, job.name, opts, escalate, &job.file, err)) return true;
    if (err->cls != ErrClass::kAlreadyExists) return false;
  }
  EntryInfo info;
  if (!fs->StatAt(dir, job.name, false, &info, nullptr)) {
    // Nothing there (any more): the file is created under its own name, or replaces what
    // appeared there meanwhile.
    if (ForceCreateFile(fs, dir, job.name, opts, escalate, &job.file, err)) return true;
    return err->cls == ErrClass::kAlreadyExists && CreateReplacement(job, opts, escalate, err);
  }
  if (info.kind == EntryKind::kDir) {
    // A directory is never replaced by a file; the open names the refusal (EISDIR).
    opts.create = OpenCreate::kOpenExisting;
    opts.direct = false;
    if (fs->OpenFile(dir, job.name, opts, &job.file, err)) job.file.Reset();  // changed meanwhile
    return false;
  }
  // An existing file is never written in place: other names of it (a link into the source,
  // an older snapshot) and descriptors open on it keep the old data, and a failed copy
  // leaves it as it was. A link or special file there is replaced the same way.
  return CreateReplacement(job, opts, escalate, err);
}

bool Writer::CreateReplacement(FileJob& job, const OpenOpts& opts, uint32_t escalate, SysErr* err) {
  for (int i = 0; i < kReplacementNameTries; ++i) {
    std::string temp = TempName("new");
    if (ForceCreateFile(fs, job.dir->handle, temp, opts, escalate, &job.file, err)) {
      job.tempName = std::move(temp);
      return true;
    }
    if (err->cls != ErrClass::kAlreadyExists) return false;
  }
  return false;
}

bool Writer::WriteFileData(FileJob& job, ReqHeader* first) {
  const FileHandle& file = job.file;
  const int64_t align = file.IsDirect() ? std::max<int64_t>(file.OffsetAlign(), 1) : 1;
  const bool paddedTail = file.IsDirect() && job.truncateTail && job.size % align != 0;
  {
    const uint64_t flags = plan->req.flags;
    const uint32_t dstFlags = plan->dst.vol.flags;
    const bool overlapped =
        plan->overlapped && job.size >= kAsyncMinSize &&
        ((flags & CF_SDCARD_OVL) != 0 || (dstFlags & VOL_CARD) == 0) &&
        !((flags & CF_NET_OVL_PLAIN) != 0 && (dstFlags & VOL_NETWORK) != 0 && job.cmd != REQ_FILE);
    job.io = overlapped ? ioQueue.get() : syncIo.get();
  }

  // Pre-sizing: the blocks are reserved (or the length set) once, instead of growing the file
  // write by write.
  int64_t presized = 0;  // the length set up front, with the padding of a padded tail
  if (job.size > first->readSize) {
    int64_t target = paddedTail ? RoundUpTo(job.size, align) : job.size;
    const uint64_t flags = plan->req.flags;
    const bool network = (plan->dst.vol.flags & VOL_NETWORK) != 0;
    const bool prealloc = !job.sparseDest && (plan->dst.vol.flags & VOL_NTFS) != 0 &&
                          (flags & (network ? CF_NO_PREALLOC_REMOTE : CF_NO_PREALLOC_LOCAL)) == 0;
    SysErr err;
    bool sized = prealloc ? fs->Preallocate(file, target, &err) : fs->SetSize(file, target, &err);
    if (sized) presized = target;
    if (!sized && err.cls == ErrClass::kDiskFull) {
      bool fatal = job.size < plan->req.allowContFsize;
      Report("SetEndOfFile", fatal ? kErrFatal : 0, err);
      return false;
    }
  }

  ReqHeader* req = first;
  int64_t pos = 0;  // file offset of the next byte to issue
  bool anyHole = false;
  for (;;) {
    int64_t avail = std::max<int64_t>(req->FileBytes(), 0);
    if (pos + avail > job.size) {
      // The reader sent more than the file holds.
      Report("Internal Error(write)", kErrFatal | kErrNoSysText);
      return false;
    }
    const bool last = pos + avail == job.size;
    if ((req->reqFlags & REQF_HOLE) != 0) {
      // Never written: the file was sized up front, so the range reads as zeros (a hole where
      // the file system keeps holes); it still counts as written.
      anyHole = true;
      job.done += avail;
      Count(Total::writeTrans, avail);
    } else if (!IssuePiece(job, req, TestPieceData(req), avail, pos, last)) {
      return false;
    }
    pos += avail;
    if (last) {
      if (!WaitSlots(job, true)) return false;
      break;
    }
    bool mustWait = drain || freeSlots.empty() || ctx.engine->waitLv.load() != 0;
    if (mustWait && !WaitSlots(job, drain)) return false;

    ReqHeader* next = RecvRequest();
    if (next == nullptr) return false;  // aborted
    if (next->cmd == REQ_DATA_ERR) {
      job.quiet = true;  // the reader has reported its read error
      return false;
    }
    if (next->cmd != REQ_DATA) {
      Report("Illegal Request2 (internal error)", kErrFatal | kErrNoSysText);
      return false;
    }
    req = next;
    // The source digest is final in the entry of the file's last request.
    if (req->Entry()->entrySeq == job.entry->entrySeq) {
      std::memcpy(reinterpret_cast<FileEntry*>(entryCopy.data())->digest, req->Entry()->digest,
                  sizeof(FileEntry::digest));
    }
  }

  SysErr err;
  // The padded tail is cut back to the exact length, and so is a length set up front for a tail
  // that was written cached after all; a file ending in a hole gets its length here, also where
  // sizing it up front failed.
  if ((job.padding > 0 || presized > job.size || anyHole) && !fs->SetSize(file, job.size, &err)) {
    Report("SetEndOfFile2", 0, err);
    return false;
  }
  if (job.padding > 0) Count(Total::writeTrans, -job.padding);
  return true;
}

bool Writer::IssuePiece(FileJob& job, ReqHeader* req, const char* data, int64_t len, int64_t offset,
                        bool last) {
  if (len <= 0) return true;
  const FileHandle& file = job.file;
  auto issue = [&](const char* from, int64_t n, int64_t at, bool viaTail) {
    while (n > 0) {
      int64_t chunk = std::min(n, writeSize);
      int r = IssueChunk(job, req, from, static_cast<uint32_t>(chunk), at, viaTail);
      if (r == 0) return false;
      if (r < 0) continue;  // the write size was reduced: try again with the smaller size
      from += chunk;
      at += chunk;
      n -= chunk;
    }
    return true;
  };
  if (!file.IsDirect()) return issue(data, len, offset, false);

  const int64_t align = std::max<int64_t>(file.OffsetAlign(), 1);
  const auto memAlign = static_cast<uintptr_t>(std::max<uint32_t>(file.MemAlign(), 1));
  if (offset % align != 0 || reinterpret_cast<uintptr_t>(data) % memAlign != 0) {
    return issue(data, len, offset, true);  // only the cached handle can write this
  }
  const int64_t rest = len % align;
  if (rest == 0) return issue(data, len, offset, false);
  const int64_t padded = len - rest + align;
  const int64_t room = req->data + req->bufSize - data;
  // Only the request's own data area may be padded: other memory may hold live requests.
  if (last && job.truncateTail && data == req->data && padded <= room) {
    // Written rounded up to the unit and cut back at the end; the padding is zeroed so
    // that no bytes of other requests reach the disk.
    std::memset(const_cast<char*>(data) + len, 0, static_cast<size_t>(padded - len));
    job.padding = padded - len;
    return issue(data, padded, offset, false);
  }
  // The aligned part unbuffered, the remainder through a second, cached open of the file.
  const int64_t aligned = len - rest;
  if (aligned > 0 && !issue(data, aligned, offset, false)) return false;
  return issue(data + aligned, rest, offset + aligned, true);
}

int Writer::IssueChunk(FileJob& job, ReqHeader* req, const char* data, uint32_t len, int64_t offset,
                       bool viaTail) {
  if (viaTail && !OpenTail(job)) return 0;
  if (freeSlots.empty() && !WaitSlots(job, false)) return 0;
  int idx = freeSlots.back();
  freeSlots.pop_back();
  WriteSlot& slot = slots[static_cast<size_t>(idx)];
  slot.io = IoSlot();
  slot.io.buf = const_cast<char*>(data);
  slot.io.size = len;
  slot.io.offset = offset;
  slot.req = req;
  slot.viaTail = viaTail;
  slot.direct = !viaTail && job.file.IsDirect();
  SysErr err;
  if (!job.io->StartWrite(viaTail ? job.tail : job.file, &slot.io, &err)) {
    freeSlots.push_back(idx);
    if (err.cls == ErrClass::kNoResources && len > kMiB && writeSize > kMiB) {
      // The system is short of resources: go on with smaller writes.
      int64_t before = writeSize;
      writeSize = (std::min<int64_t>(writeSize, len) - 1) / kMiB * kMiB;
      char note[96];
      std::snprintf(note, sizeof(note), "Reduce MaxIO(%c) size (%dMB -> %dMB)", 'W',
                    static_cast<int>(before / kMiB), static_cast<int>(writeSize / kMiB));
      ctx.engine->errorText.AppendLine(note);
      return -1;
    }
    bool fatal = err.cls == ErrClass::kDiskFull && job.size < plan->req.allowContFsize;
    Report("WriteFile", fatal ? kErrFatal : 0, err);
    return 0;
  }
  busySlots.push_back(idx);
  job.inFlight += len;
  return 1;
}

bool Writer::OpenTail(FileJob& job) {
  if (job.tail.IsOpen()) return true;
  OpenOpts opts;
  opts.access = OpenAccess::kWrite;
  opts.create = OpenCreate::kOpenExisting;
  // A second open, never a dup: a dup would share the unbuffered flag with the main handle.
  SysErr err;
  if (!fs->OpenFile(job.dir->handle, job.WrittenName(), opts, &job.tail, &err)) {
    Report("CreateFile2", 0, err);
    return false;
  }
  EntryInfo mine;
  EntryInfo theirs;
  if (!fs->StatHandle(job.file, &mine, &err) || !fs->StatHandle(job.tail, &theirs, &err) ||
      !(mine.id == theirs.id)) {
    // The name was replaced between the two opens: never write into another file.
    job.tail.Reset();
    Report("CreateFile2", 0, err);
    return false;
  }
  return true;
}

bool Writer::WaitSlots(FileJob& job, bool all) {
  bool first = true;
  while (!busySlots.empty()) {
    int idx = busySlots.front();
    WriteSlot& slot = slots[static_cast<size_t>(idx)];
    if (first || all) {
      while (job.io->WaitIo(&slot.io, kWaitPollMs) == IoWait::kTimeout) {
        if (Aborted()) {
          CancelWrites(job);
          return false;
        }
      }
    } else if (job.io->WaitIo(&slot.io, 0) == IoWait::kTimeout) {
      break;  // later ones only as far as they are done
    }
    first = false;
    busySlots.erase(busySlots.begin());
    freeSlots.push_back(idx);
    if (!CompleteSlot(job, slot)) {
      CancelWrites(job);
      return false;
    }
  }
  return true;
}

bool Writer::CompleteSlot(FileJob& job, WriteSlot& slot) {
  job.inFlight -= slot.io.size;
  SysErr err = slot.io.err;
  // The file system refused the unbuffered transfer after all: the file is written cached from
  // here on, and so are the volume's later files. Writes that were in flight beside this one
  // meet the same refusal after the switch and are written again the same way.
  if (err.Failed() && err.cls == ErrClass::kInvalidParam && slot.direct) {
    slot.direct = false;
    if (!job.file.IsDirect() || fs->SwitchVolumeToBuffered(&job.file, nullptr)) {
      IoSlot again = slot.io;
      again.state = IoState::kIdle;
      if (job.io->StartWrite(job.file, &again, &err)) {
        while (job.io->WaitIo(&again, kWaitPollMs) == IoWait::kTimeout) {
          if (Aborted()) {
            job.io->CancelIo(job.file);
            return false;
          }
        }
        slot.io = again;
        err = again.err;
      }
    }
  }
  if (err.Failed()) {
    // A full disk is the same case whether the system says so at the start or at the end.
    bool fatal = err.cls == ErrClass::kDiskFull && job.size < plan->req.allowContFsize;
    Report("WriteFileWait", fatal ? kErrFatal : 0, err);
    return false;
  }
  if (slot.io.done < slot.io.size) {
    Report("WriteFileWait2", kErrNoSysText);
    return false;
  }
  job.done += slot.io.size;
  Count(Total::writeTrans, slot.io.size);
  return true;
}

void Writer::CancelWrites(FileJob& job) {
  if (busySlots.empty()) return;
  // Every buffer stays the system's until its completion is reaped, also after a cancel.
  if (job.file.IsOpen()) job.io->CancelIo(job.file);
  if (job.tail.IsOpen()) job.io->CancelIo(job.tail);
  for (int idx : busySlots) {
    WriteSlot& slot = slots[static_cast<size_t>(idx)];
    while (job.io->WaitIo(&slot.io, kWaitPollMs) == IoWait::kTimeout) {
    }
    freeSlots.push_back(idx);
  }
  busySlots.clear();
  job.inFlight = 0;
}

// --- extra data and metadata -----------------------------------------------------------------

bool Writer::WriteExtraData(FileJob& job, bool fileOk) {
  const bool logErrors = (plan->req.flags & CF_ACLERR_LOG) != 0;
  bool ok = fileOk;
  for (;;) {
    ReqHeader* req = RecvRequest();
    if (req == nullptr) return false;
    std::string_view block;
    if (req->data != nullptr && req->readSize > 0) {
      block = std::string_view(req->data, static_cast<size_t>(req->readSize));
    }
    switch (req->cmd) {
      case REQ_ACL:
      case REQ_EA: {
        ExtraKind kind = req->cmd == REQ_ACL ? ExtraKind::kSecurity : ExtraKind::kEa;
        bool wanted = req->cmd == REQ_ACL ? aclCopy : (plan->req.flags & CF_ACL) != 0;
        if (!ok || !wanted || block.empty()) break;
        SysErr err;
        bool applied = job.file.IsOpen() ? fs->ApplyExtra(job.file, kind, block, &err)
                                         : fs->ApplyExtraAt(job.dir->handle, job.WrittenName(),
                                                            kind, block, &err);
        if (kind == ExtraKind::kSecurity) job.securityTried = true;
        if (!applied && !ExtraUnsupported(err) && logErrors) {
          Report("BackupWrite(ACL/EADATA)", 0, err);
        }
        break;
      }
      case REQ_DATA: break;
      case REQ_DATA_ERR:
        // Reading the extra data failed (the reader reported it): the rest is not applied.
        return false;
      case REQ_FILE_END: return ok;
      case REQ_STREAM: NotBuilt("Named stream copying"); return false;
      default:
        if (!fileOk) {
          // A failed file may end without REQ_FILE_END (its reading was cancelled): this
          // request is the next entry's, left for the dispatcher.
          heldNext = current;
          current = nullptr;
          return false;
        }
        Report("Illegal Request3 (internal error)", kErrFatal | kErrNoSysText);
        return false;
    }
  }
}

bool Writer::FinishFileMeta(FileJob& job) {
  const FileEntry& e = *job.entry;
  const bool withSecurity = job.securityTried;
  FileTimes times;
  times.accessTime = e.atime;
  times.writeTime = e.mtime;
  times.accessTimeNs = e.atimeNs;
  times.writeTimeNs = e.mtimeNs;
  if ((plan->req.verifyFlags & VF_VERIFY_STAMP) != 0 && !job.isReparse) {
    times.writeTime = kPlaceholderTime;
    times.writeTimeNs = 0;
  }
  SysErr err;
  if (!job.file.IsOpen()) {
    // Links and special files: set by name, never through a link.
    uint32_t mode = e.mode & ModeMask(withSecurity);
    if (!aclCopy && (e.kind == EntryKind::kCharDev || e.kind == EntryKind::kBlockDev)) {
      // A node opens a disk or a terminal to whoever its mode lets in. Only /acl trusts the
      // source (a mount or an image its user controls) with that: otherwise the owner alone.
      mode &= 0700;
    }
    if (!job.isReparse) (void)fs->SetModeAt(job.dir->handle, job.name, mode, nullptr);
    (void)fs->SetTimesAt(job.dir->handle, job.name, times, nullptr);
    return true;
  }
  job.tail.Reset();
  // The mode after the data and the security block (whose chown would clear setuid again).
  (void)fs->SetMode(job.file, e.mode & ModeMask(withSecurity), nullptr);
  (void)fs->SetTimes(job.file, times, nullptr);
  const bool viaCache = !job.file.IsDirect();
  if (!fs->CloseHandle(&job.file, &err)) {
    // A late write error (network file systems report them at close): the data is not safe.
    Report("WriteFile", 0, err);
    return false;
  }
  // Data written through the cache is flushed by steps while the copy goes on.
  if (writeback != nullptr && viaCache) writeback->Written(job.size);
  lastWriteCached = viaCache;
  if (!job.tempName.empty()) {
    // The last step: the name moves from the old file to the finished new one at once. A
    // refusal here (an immutable old file) is the file's creation refused, as in place.
    const uint32_t escalate = static_cast<uint32_t>(plan->req.aclReset) | kForceClearAttrs;
    if (!ForceReplaceEntry(fs, job.dir->handle, job.tempName, job.name, escalate, &err)) {
      Report("CreateFile", 0, err);
      return false;
    }
    job.tempName.clear();
  }
  if ((plan->dst.vol.flags & VOL_WEB_FOLDER) != 0) {
    // Web folders set the modification time when the file is closed: set it again.
    (void)fs->SetTimesAt(job.dir->handle, job.name, times, nullptr);
  }
  return true;
}

}  // namespace trx
