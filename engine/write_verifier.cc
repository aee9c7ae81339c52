#include "engine/write_verifier.h"

#include <algorithm>
#include <cstring>

#include "engine/dest_listing.h"
#include "engine/dir_below.h"
#include "engine/dst_digest.h"
#include "engine/engine_internal.h"
#include "engine/src_reread.h"
#include "engine/tarvonix.h"
#include "engine/writeback_flush.h"
#include "foundation/trace.h"

namespace trx {
namespace {

std::string ReadBackParentOf(const std::string& rel, std::string* leaf) {
  size_t cut = rel.rfind('/');
  if (cut == std::string::npos) {
    *leaf = rel;
    return std::string();
  }
  *leaf = rel.substr(cut + 1);
  return rel.substr(0, cut);
}

CalcKind CalcKindOf(WriteVerifier::Item::Kind kind) {
  switch (kind) {
    case WriteVerifier::Item::kHardLink: return CalcKind::kHardLink;
    case WriteVerifier::Item::kSymlink: return CalcKind::kSymlink;
    default: return CalcKind::kFile;
  }
}

}  // namespace

WriteVerifier::WriteVerifier(const RunContext& context) : ctx(context) {
  fs = ctx.engine->fileSys;
  plan = &ctx.engine->plan;
  digester = ctx.dstDigester;
  reReads = ctx.srcReReads;
}

WriteVerifier::~WriteVerifier() = default;

bool WriteVerifier::Init() {
  if (digester == nullptr ||
      ((plan->req.verifyFlags & VF_VERIFY_BOTH) != 0 && reReads == nullptr)) {
    ctx.engine->Fatal("Internal Error(digest)");
    return false;
  }
  feeder = std::make_unique<CalcFeeder>(ctx.engine, ctx.control, &digester->CalcList(),
                                        CalcFeeder::kDstLabels);
  feeder->Init(digester->ReadChunk(), plan->req.maxOvlNum);
  // The digest thread writes each file's verify information through the handle read from.
  if ((plan->req.verifyFlags & VF_VERIFY_INFO) != 0 &&
      (plan->dst.vol.flags & VOL_USER_XATTRS) != 0) {
    feeder->KeepFilesOpen(digester->Kept());
  }
  // The reader may be waiting for a destination listing rather than on the ring, where it
  // re-reads the sources the digest thread is waiting for.
  feeder->SetWhileWaiting([this] {
    DestListExchange& destList = ctx.engine->destList;
    if (destList.Pending()) (void)destList.ServeOne(fs);
  });
  return true;
}

bool WriteVerifier::Add(Item&& item) {
  if (reReads != nullptr) {
    (void)reReads->QueueFile(item.entrySeq, item.kind == Item::kFile ? item.size : 0,
                             CalcKindOf(item.kind), item.srcPath);
  }
  queuedBytes += std::max<int64_t>(item.size, 0);
  if (item.cached && writeback != nullptr) item.flushMark = writeback->Begun();
  queue.push_back(std::move(item));
  return queue.size() - next >= kBatchFiles || queuedBytes >= kBatchBytes;
}

void WriteVerifier::HandRootOver(const DirHandle& dstRoot) {
  if (rootHandedOver) return;
  // The digest thread works in the destination through a handle of its own.
  rootHandedOver = true;
  DirHandle own;
  SysErr err;
  if (dstRoot.IsOpen()) (void)fs->OpenDir(dstRoot, ".", false, &own, &err);
  WaitCondLock guard(digester->CalcLock());
  digester->SetRoot(std::move(own));
}

void WriteVerifier::ReadQueued(const DirHandle& dstRoot, size_t end) {
  for (; next < end; ++next) {
    if (ctx.engine->IsAborted()) break;
    const Item& item = queue[next];
    queuedBytes -= std::max<int64_t>(item.size, 0);
    ReadBackItem(dstRoot, item);
  }
  (void)feeder->CompleteAll();
  Trace("verify: read back up to file %zu\n", next);
  if (next >= queue.size() || ctx.engine->IsAborted()) {
    queue.clear();
    next = 0;
    queuedBytes = 0;
  } else if (next >= kSliceFiles * 16 && 2 * next >= queue.size()) {
    // Slices read from the front while files keep arriving: drop what is done now and then.
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(next));
    next = 0;
  }
  // Directories may go (Move) or be renamed by the next source: keep no handle between reads.
  relDir.clear();
  dir = DirHandle();
}

bool WriteVerifier::SliceReady() const {
  if (!ReadsBySlices() || next >= queue.size()) return false;
  const Item& item = queue[next];
  return !item.cached || writeback->Ended() > item.flushMark;
}

void WriteVerifier::ReadSlice(const DirHandle& dstRoot) {
  HandRootOver(dstRoot);
  size_t end = next;
  int64_t bytes = 0;
  while (end < queue.size() && end - next < kSliceFiles && (end == next || bytes < kSliceBytes)) {
    const Item& item = queue[end];
    if (item.cached && writeback->Ended() <= item.flushMark) break;
    bytes += std::max<int64_t>(item.size, 0);
    ++end;
  }
  Trace("verify: slice of %zu files, %zu waiting\n", end - next, queue.size() - end);
  ReadQueued(dstRoot, end);
}

void WriteVerifier::Flush(const DirHandle& dstRoot, FlushMode mode) {
  HandRootOver(dstRoot);
  const size_t count = queue.size() - next;
  // The sources first; on one disk they are read before the destination, not beside it.
  if (reReads != nullptr && count > 0) reReads->AskReader(true);
  if (count > 0) Trace("verify: batch of %zu files\n", count);
  if (count > 1) {
    // One flush of the destination for the whole batch: otherwise each unbuffered read-back
    // would first write that one file's cached data out on its own, a device round trip per
    // small file. Best effort: the read-back itself still writes out what this one missed.
    (void)fs->SyncVolume(dstRoot, nullptr);
  }
  ReadQueued(dstRoot, queue.size());
  if (ctx.engine->IsAborted()) return;
  if (mode == FlushMode::kFinal) {
    CalcRecord end;
    end.entrySeq = UINT64_MAX;
    if (!feeder->PostNow(end, std::string(), CalcState::kEnd)) return;
    if (reReads != nullptr && !reReads->QueueEnd()) return;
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
  std::string leaf;
  SysErr err;
  bool dirOpen = proto.kind != CalcKind::kFile || proto.size == 0 ||
                 OpenParent(dstRoot, item.dstRel, &leaf, &err);
  (void)feeder->Feed(dirOpen, dir, leaf, err, proto, item.dstRel, plan->dst.path + item.dstRel);
}

bool WriteVerifier::OpenParent(const DirHandle& root, const std::string& rel, std::string* leaf,
                               SysErr* err) {
  std::string parent = ReadBackParentOf(rel, leaf);
  if (dir.IsOpen() && parent == relDir) return true;
  dir = DirHandle();
  relDir.clear();
  // Never through a link planted since the copy.
  if (!OpenDirBelow(fs, root, parent, &dir, err)) return false;
  relDir = std::move(parent);
  return true;
}

}  // namespace trx
