#include "engine/write_verifier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/dst_digest.h"
#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/make_digest.h"
#include "engine/run_control.h"
#include "engine/tarvonix.h"
#include "engine/verify_error_action.h"
#include "foundation/trace.h"

namespace trx {
namespace {

constexpr int kReadBackWaitMs = 250;
constexpr uint32_t kReadBackRoomWaitMs = 100;
constexpr int64_t kReadBackPage = 4096;
// Alignment of a calc record's data: the largest an unbuffered read here asks for.
constexpr uint32_t kReadBackAlign = 4096;

int64_t ReadBackRoundUp(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

std::string ReadBackParentOf(const std::string& rel, std::string* leaf) {
  size_t cut = rel.rfind('/');
  if (cut == std::string::npos) {
    *leaf = rel;
    return std::string();
  }
  *leaf = rel.substr(cut + 1);
  return rel.substr(0, cut);
}

// Makes the next buffered reads of h come from the device: what is still dirty is written out,
// then the cached pages are dropped. Best effort: a file that refuses leaves the cache.
void WriteOutAndDrop(FileSys* fs, const FileHandle& h) {
  (void)fs->SyncData(h, nullptr);
  (void)fs->DropCache(h, nullptr);
}

CalcKind CalcKindOf(WriteVerifier::Item::Kind kind) {
  switch (kind) {
    case WriteVerifier::Item::kHardLink:
      return CalcKind::kHardLink;
    case WriteVerifier::Item::kSymlink:
      return CalcKind::kSymlink;
    default:
      return CalcKind::kFile;
  }
}

}  // namespace

WriteVerifier::WriteVerifier(const RunContext& context) : ctx(context) {
  fs = ctx.engine->fileSys;
  plan = &ctx.engine->plan;
  digester = ctx.dstDigester;
}

WriteVerifier::~WriteVerifier() { CancelAll(); }

bool WriteVerifier::Init() {
  algorithm = DigestIdFromVerifyFlags(plan->req.verifyFlags);
  if (digester == nullptr) {
    ctx.engine->Fatal("Internal Error(digest)");
    return false;
  }
  if (!srcDigest.Init(algorithm)) {
    ctx.engine->Fatal("Can't intialize hash");
    return false;
  }
  const int32_t ovl = std::clamp(plan->req.maxOvlNum, 1, 64);
  chunk = std::max<int64_t>(plan->digestSize > 0 ? plan->digestSize : plan->readSize, 64 * 1024);
  chunk = ReadBackRoundUp(chunk, kReadBackPage);
  // Room in the calc list for the reads in flight and one more chunk being hashed.
  const size_t limit = digester->CalcList().Limit();
  const size_t space = CalcRecordSpace(4096, static_cast<uint32_t>(chunk), kReadBackAlign);
  while (chunk > 64 * 1024 && 2 * space > limit) chunk /= 2;
  bigInFlight = std::clamp<size_t>(limit / std::max<size_t>(space, 1) - 1, 1,
                                   static_cast<size_t>(ovl));
  readQueue = fs->MakeIoQueue(static_cast<uint32_t>(std::max<size_t>(
      static_cast<size_t>(ovl), kSmallReadsInFlight)));
  srcQueue = fs->MakeIoQueue(static_cast<uint32_t>(ovl));
  return true;
}

bool WriteVerifier::Add(Item&& item) {
  queuedBytes += std::max<int64_t>(item.size, 0);
  queue.push_back(std::move(item));
  return queue.size() >= kBatchFiles || queuedBytes >= kBatchBytes;
}

void WriteVerifier::Flush(const DirHandle& dstRoot, FlushMode mode) {
  if (!rootHandedOver) {
    // The digest thread works in the destination through a handle of its own.
    rootHandedOver = true;
    DirHandle own;
    SysErr err;
    if (dstRoot.IsOpen()) (void)fs->OpenDir(dstRoot, ".", false, &own, &err);
    WaitCondLock guard(digester->CalcList().Cond());
    digester->SetRoot(std::move(own));
  }
  if (!queue.empty()) Trace("verify: batch of %zu files\n", queue.size());
  if (queue.size() > 1) {
    // One flush of the destination for the whole batch: otherwise each unbuffered read-back
    // would first write that one file's cached data out on its own, a device round trip per
    // small file. Best effort: the read-back itself still writes out what this one missed.
    (void)fs->SyncVolume(dstRoot, nullptr);
  }
  for (const Item& item : queue) {
    if (ctx.engine->IsAborted()) break;
    ReadBackItem(dstRoot, item);
  }
  (void)CompleteAll();
  queue.clear();
  queuedBytes = 0;
  // Directories may go (Move) or be renamed by the next source: keep no handle between batches.
  relDir.clear();
  dir = DirHandle();
  srcDir.clear();
  srcHandle = DirHandle();
  if (ctx.engine->IsAborted()) return;
  if (mode == FlushMode::kFinal) {
    CalcRecord end;
    end.entrySeq = UINT64_MAX;
    if (!PostNow(end, std::string(), CalcState::kEnd)) return;
  }
  if (mode != FlushMode::kPlain) (void)digester->WaitEmpty();
}

void WriteVerifier::ReadBackItem(const DirHandle& dstRoot, const Item& item) {
  CalcRecord proto;
  proto.entrySeq = item.entrySeq;
  proto.size = item.kind == Item::kFile ? item.size : 0;
  proto.mtime = item.mtime;
  proto.mtimeNs = item.mtimeNs;
  proto.kind = CalcKindOf(item.kind);
  std::memcpy(proto.expected, item.expected, sizeof(proto.expected));
  if (item.kind == Item::kFile && (plan->req.verifyFlags & VF_VERIFY_BOTH) != 0 &&
      !DigestSource(item, proto.expected)) {
    proto.errors |= kVerifySrcUnreadable;
  }
  if (proto.kind != CalcKind::kFile || proto.size == 0) {
    (void)PostNow(proto, item.dstRel, CalcState::kLast);
    return;
  }

  auto file = std::make_shared<ReadBackFile>();
  file->shownPath = plan->dst.path + item.dstRel;
  file->size = item.size;
  std::string leaf;
  SysErr err;
  EntryInfo info;
  OpenOpts open;
  open.direct = (plan->req.flags & CF_READ_OSBUF) == 0;
  open.sequential = true;
  open.followLinks = (plan->req.flags & CF_FOLLOW_REPARSE) != 0;
  open.info = &info;
  if (!OpenParent(dstRoot, item.dstRel, &leaf, &err) ||
      !fs->OpenFile(dir, leaf, open, &file->h, &err)) {
    if (!ctx.engine->IsAborted()) FailFile(*file, "OpenFile(dst_digest)", 0, err);
    (void)PostNow(proto, item.dstRel, CalcState::kUnreadable);
    return;
  }
  if (info.size != item.size) {
    FailFile(*file, "Size is changed(dst_digest)", kErrNoSysText, SysErr());
    (void)PostNow(proto, item.dstRel, CalcState::kUnreadable);
    return;
  }
  // The records' data is page-aligned; a file that wants more goes through the cache.
  if (file->h.IsDirect() && file->h.MemAlign() > kReadBackAlign &&
      !fs->SwitchToBuffered(&file->h, &err)) {
    FailFile(*file, "ReadFile(dst_digest)", 0, err);
    (void)PostNow(proto, item.dstRel, CalcState::kUnreadable);
    return;
  }
  // A digest of cached pages would prove nothing about the copy.
  if (!file->h.IsDirect()) WriteOutAndDrop(fs, file->h);

  const int64_t unit = std::max<int64_t>(file->h.OffsetAlign(), kReadBackPage);
  const int64_t step = ReadBackRoundUp(chunk, unit);
  const size_t window = item.size <= step ? kSmallReadsInFlight : bigInFlight;
  for (int64_t offset = 0; offset < item.size && !file->failed; offset += step) {
    const int64_t len = std::min(step, item.size - offset);
    const bool last = offset + step >= item.size;
    CalcRecord* rec =
        AllocRecord(proto, item.dstRel, static_cast<uint32_t>(ReadBackRoundUp(len, unit)));
    if (rec == nullptr) return;  // aborted
    rec->offset = offset;
    file->lastAllocated = last;
    pending.emplace_back();
    PendingRead& p = pending.back();
    p.file = file;
    p.rec = rec;
    p.expect = static_cast<uint32_t>(len);
    p.last = last;
    if (!StartChunk(p)) return;
    while (pending.size() >= window) {
      if (!CompleteOldest()) return;
    }
  }
  // A failure before the last chunk was placed: the file's end says so.
  if (file->failed && !file->lastAllocated) {
    (void)PostNow(proto, item.dstRel, CalcState::kUnreadable);
  }
}

bool WriteVerifier::StartChunk(PendingRead& p) {
  p.slot = IoSlot();
  p.slot.buf = p.rec->Data();
  p.slot.size = p.rec->dataCap;
  p.slot.offset = p.rec->offset;
  p.slot.enough = p.expect;
  SysErr err;
  if (readQueue->StartRead(p.file->h, &p.slot, &err)) return true;
  if (err.cls == ErrClass::kInvalidParam && p.file->h.IsDirect() &&
      fs->SwitchToBuffered(&p.file->h, &err)) {
    // The unbuffered rules refused the read: this file goes through the cache, written out
    // and dropped first.
    WriteOutAndDrop(fs, p.file->h);
    p.slot = IoSlot();
    p.slot.buf = p.rec->Data();
    p.slot.size = p.rec->dataCap;
    p.slot.offset = p.rec->offset;
    p.slot.enough = p.expect;
    if (readQueue->StartRead(p.file->h, &p.slot, &err)) return true;
  }
  // Not started: complete it as failed now, in its turn behind the reads before it.
  FailFile(*p.file, "ReadFile(dst_digest)", 0, err);
  p.slot = IoSlot();
  return true;
}

bool WriteVerifier::CompleteOldest() {
  PendingRead& p = pending.front();
  ReadBackFile& file = *p.file;
  bool retried = false;
  for (;;) {
    // Also for a slot already done: the wait is what hands its result over.
    while (readQueue->WaitIo(&p.slot, kReadBackWaitMs) == IoWait::kTimeout) {
      if (ctx.engine->IsAborted()) {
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
      FailFile(file, "ReadFile(dst_digest2)", 0, p.slot.err);
    } else if (p.slot.done < p.expect) {
      FailFile(file, "Size is changed(dst_digest)", kErrNoSysText, SysErr());  // ended early
    } else {
      p.rec->dataLen = p.expect;
      Count(Total::verifyTrans, p.expect);
    }
  }
  CalcState state = file.failed ? (p.last ? CalcState::kUnreadable : CalcState::kSkip)
                                : (p.last ? CalcState::kLast : CalcState::kChunk);
  HandOver(p.rec, state);
  pending.pop_front();
  return true;
}

bool WriteVerifier::CompleteAll() {
  while (!pending.empty()) {
    if (!CompleteOldest()) return false;
  }
  return true;
}

void WriteVerifier::CancelAll() {
  for (PendingRead& p : pending) {
    if (p.slot.state == IoState::kPending) readQueue->CancelIo(p.file->h);
  }
  pending.clear();
}

void WriteVerifier::FailFile(ReadBackFile& file, const char* what, uint32_t flags, SysErr err) {
  if (file.failed) return;
  file.failed = true;
  if (!err.Failed()) flags |= kErrNoSysText;
  ctx.engine->ReportError(what, file.shownPath, flags, err);
}

CalcRecord* WriteVerifier::AllocRecord(const CalcRecord& proto, const std::string& path,
                                       uint32_t dataCap) {
  RecordRing& ring = digester->CalcList();
  for (;;) {
    {
      WaitCondLock guard(ring.Cond());
      if (ctx.engine->IsAborted()) return nullptr;
      if (CalcRecord* rec = AllocCalcRecord(ring, proto, path, dataCap, kReadBackAlign)) {
        return rec;
      }
      if (ring.Count() == 0) {
        // Not even an empty list holds it.
        ring.Cond().UnLock();
        ctx.engine->Fatal("Can't alloc memory(wDCalcList)");
        ring.Cond().Lock();
        return nullptr;
      }
      if (pending.empty()) {
        // The digest thread makes room.
        if (ctx.control != nullptr && ctx.control->IsSuspended()) {
          ring.Cond().UnLock();
          ctx.control->PassSuspendGate();
          ring.Cond().Lock();
        } else {
          ring.Cond().Wait(kReadBackRoomWaitMs);
        }
        continue;
      }
    }
    // The writer's own reads hold the room: finish the oldest.
    if (!CompleteOldest()) return nullptr;
  }
}

bool WriteVerifier::PostNow(const CalcRecord& proto, const std::string& path, CalcState state) {
  CalcRecord* rec = AllocRecord(proto, path, 0);
  if (rec == nullptr) return false;
  HandOver(rec, state);
  return true;
}

void WriteVerifier::HandOver(CalcRecord* rec, CalcState state) {
  RecordRing& ring = digester->CalcList();
  WaitCondLock guard(ring.Cond());
  rec->state = state;
  ring.Cond().Notify();
}

bool WriteVerifier::DigestSource(const Item& item, uint8_t* out) {
  std::string leaf;
  SysErr err;
  if (!OpenSourceParent(item.srcPath, &leaf, &err)) {
    ctx.engine->ReportError("OpenFile(src_digest)", item.srcPath, 0, err);
    return false;
  }
  DigestReadOpts opts;
  opts.chunkSize = chunk;
  opts.maxInFlight = std::clamp(plan->req.maxOvlNum, 1, 64);
  opts.osBuffered = (plan->req.flags & CF_READ_OSBUF) != 0;
  opts.followLinks = (plan->req.flags & CF_FOLLOW_REPARSE) != 0;
  opts.aborted = &ctx.engine->aborted;
  DigestReadResult result;
  bool ok = MakeDigest(fs, srcQueue.get(), srcHandle, leaf, item.size, false, opts, &srcDigest,
                       &result);
  Count(Total::verifyTrans, result.bytes);
  if (ok) {
    std::memcpy(out, srcDigest.Output(), kDigestMaxSize);
    return true;
  }
  if (ctx.engine->IsAborted()) return false;
  const char* what = "ReadFile(src_digest)";
  uint32_t flags = 0;
  if (result.openFailed) {
    what = "OpenFile(src_digest)";
  } else if (result.sizeChanged) {
    what = "Size is changed(src_digest)";
    flags = kErrNoSysText;
  } else if (result.waitFailed) {
    what = "ReadFile(src_digest2)";
  }
  if (!result.err.Failed()) flags = kErrNoSysText;
  ctx.engine->ReportError(what, item.srcPath, flags, result.err);
  return false;
}

bool WriteVerifier::OpenParent(const DirHandle& root, const std::string& rel, std::string* leaf,
                               SysErr* err) {
  std::string parent = ReadBackParentOf(rel, leaf);
  if (dir.IsOpen() && parent == relDir) return true;
  dir = DirHandle();
  relDir.clear();
  if (!root.IsOpen()) {
    *err = SysErrFromCode(ENOENT);
    return false;
  }
  DirHandle at;
  if (!fs->OpenDir(root, ".", false, &at, err)) return false;
  std::string_view rest(parent);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    DirHandle next;
    // Never through a link planted since the copy.
    if (!fs->OpenDir(at, part, false, &next, err)) return false;
    at = std::move(next);
  }
  dir = std::move(at);
  relDir = std::move(parent);
  return true;
}

bool WriteVerifier::OpenSourceParent(const std::string& path, std::string* leaf, SysErr* err) {
  std::string parent = ReadBackParentOf(path, leaf);
  // (A new string rather than an assignment of "/": GCC 12 at -O2 misreads the latter as an
  // overlapping copy and fails the build under -Werror.)
  std::string at = parent.empty() ? std::string("/") : std::move(parent);
  if (srcHandle.IsOpen() && at == srcDir) return true;
  srcHandle = DirHandle();
  // The source as the walk reached it (the run follows links on the way to its sources).
  if (!fs->OpenDir(DirHandle::Cwd(), at, true, &srcHandle, err)) return false;
  srcDir = std::move(at);
  return true;
}

void WriteVerifier::Count(Total which, int64_t n) {
  ctx.engine->curTotal.load(std::memory_order_relaxed)->Add(which, n);
}

}  // namespace trx
