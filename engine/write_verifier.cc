#include "engine/write_verifier.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/dest_listing.h"
#include "engine/dir_below.h"
#include "engine/dst_digest.h"
#include "engine/engine_internal.h"
#include "engine/src_reread.h"
#include "engine/tarvonix.h"
#include "engine/thread_control.h"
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
  threads = ctx.threads;
}

WriteVerifier::~WriteVerifier() { StopThread(); }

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

bool WriteVerifier::Add(Item&& item, const DirHandle& dstRoot) {
  if (reReads != nullptr) {
    (void)reReads->QueueFile(item.entrySeq, item.kind == Item::kFile ? item.size : 0,
                             CalcKindOf(item.kind), item.srcPath);
  }
  if (item.cached && writeback != nullptr) item.flushMark = writeback->Begun();
  if (!threadTried) {
    threadTried = true;
    threadOn = StartThread(dstRoot);
  }
  if (threadOn) {
    const int64_t bytes = std::max<int64_t>(item.size, 0);
    std::lock_guard<std::mutex> guard(threadLock);
    incomingBytes += bytes;
    incoming.push_back(std::move(item));
    threadWake.notify_one();
    return incoming.size() >= kBatchFiles || incomingBytes >= kBatchBytes;
  }
  queuedBytes += std::max<int64_t>(item.size, 0);
  queue.push_back(std::move(item));
  return queue.size() - next >= kBatchFiles || queuedBytes >= kBatchBytes;
}

bool WriteVerifier::StartThread(const DirHandle& dstRoot) {
  // Beside the writes only where the disk serves reads and writes at once, and where the
  // writer would read by slices anyway (nothing waits on whole batches).
  if (!ReadsBySlices() || plan->anyAlternate || threads == nullptr || !dstRoot.IsOpen()) {
    return false;
  }
  SysErr err;
  if (!fs->OpenDir(dstRoot, ".", false, &threadRoot, &err)) return false;
  HandRootOver(dstRoot);
  // Destination listings are the writer's to serve, and it is free to.
  feeder->SetWhileWaiting(nullptr);
  if (!threads->Start(ThreadRole::kReadBack, plan->dst.vol.flags, [this] { ThreadLoop(); })) {
    threadRoot = DirHandle();
    return false;
  }
  Trace("verify: read back on a thread of its own\n");
  return true;
}

void WriteVerifier::ThreadLoop() {
  bool writeOut = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(threadLock);
      threadBusy = false;
      threadDrained.notify_all();
      while (!TakeSlice(&writeOut)) {
        if (threadStop || ctx.engine->IsAborted()) return;
        // A file waiting for its flush is looked at again soon; otherwise Add wakes the thread.
        int ms = incoming.empty() ? kThreadWaitMs : kFlushPollMs;
        threadWake.wait_for(guard, std::chrono::milliseconds(ms));
      }
      threadBusy = true;
    }
    Trace("verify: slice of %zu files\n", queue.size() - next);
    // Files taken before their flush: one flush of the destination for all of them, rather
    // than each unbuffered read writing out its own file first.
    if (writeOut && queue.size() - next > 1) (void)fs->SyncVolume(threadRoot, nullptr);
    ReadQueued(threadRoot, queue.size());
  }
}

bool WriteVerifier::TakeSlice(bool* writeOut) {
  *writeOut = false;
  // The writer waiting for the reads takes files whose flush has not come yet too.
  auto ready = [this](const Item& item) { return threadDrainAll || OnDisk(item); };
  if (incoming.empty() || !ready(incoming.front()) || ctx.engine->IsAborted()) return false;
  int64_t bytes = 0;
  size_t taken = 0;
  while (!incoming.empty() && taken < kSliceFiles && (taken == 0 || bytes < kSliceBytes) &&
         ready(incoming.front())) {
    if (!OnDisk(incoming.front())) *writeOut = true;
    const int64_t size = std::max<int64_t>(incoming.front().size, 0);
    bytes += size;
    incomingBytes -= size;
    queuedBytes += size;
    queue.push_back(std::move(incoming.front()));
    incoming.pop_front();
    ++taken;
  }
  return true;
}

void WriteVerifier::WaitThreadDrained() {
  std::unique_lock<std::mutex> guard(threadLock);
  // Nothing more is written meanwhile: the early flushes would not come for the last files.
  threadDrainAll = true;
  while ((threadBusy || !incoming.empty()) && !ctx.engine->IsAborted()) {
    threadWake.notify_one();
    threadDrained.wait_for(guard, std::chrono::milliseconds(kThreadWaitMs));
  }
  threadDrainAll = false;
}

void WriteVerifier::StopThread() {
  if (!threadOn) return;
  {
    std::lock_guard<std::mutex> guard(threadLock);
    threadStop = true;
    threadWake.notify_one();
  }
  threads->Join(ThreadRole::kReadBack);
  threadOn = false;
  threadRoot = DirHandle();
  // What an aborted run left unread is dropped with it.
  incoming.clear();
  incomingBytes = 0;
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

bool WriteVerifier::OnDisk(const Item& item) const {
  return !item.cached || writeback->Ended() > item.flushMark;
}

bool WriteVerifier::SliceReady() const {
  if (threadOn || !ReadsBySlices() || next >= queue.size()) return false;
  return OnDisk(queue[next]);
}

void WriteVerifier::ReadSlice(const DirHandle& dstRoot) {
  HandRootOver(dstRoot);
  size_t end = next;
  int64_t bytes = 0;
  while (end < queue.size() && end - next < kSliceFiles && (end == next || bytes < kSliceBytes)) {
    const Item& item = queue[end];
    if (!OnDisk(item)) break;
    bytes += std::max<int64_t>(item.size, 0);
    ++end;
  }
  Trace("verify: slice of %zu files, %zu waiting\n", end - next, queue.size() - end);
  ReadQueued(dstRoot, end);
}

void WriteVerifier::Flush(const DirHandle& dstRoot, FlushMode mode) {
  if (threadOn) {
    WaitThreadDrained();
    if (ctx.engine->IsAborted()) return;
    if (mode == FlushMode::kPlain) return;
    // The last flush ends the thread and goes on below with an empty queue.
    if (mode == FlushMode::kFinal) StopThread();
    if (mode == FlushMode::kWait) {
      (void)digester->WaitEmpty();
      return;
    }
  }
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
