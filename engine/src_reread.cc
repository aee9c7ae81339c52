/*
 * Carries each written file's source through a second read and a digest, so the destination-digest
 * thread can compare against it. The writer appends object records (header plus path) to objList
 * and bumps askedSeq through AskReader. When the pipeline calls ServeDigestWork on the reader with
 * askedSeq ahead of servedSeq, the reader drops the request lock and drains objList through the
 * CalcFeeder into calcList. RunDigest hashes those calc records and posts one ResRecord per file
 * to resList. TakeResult pops results in the same order and treats any entrySeq mismatch as fatal.
 */
#include "engine/src_reread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/ring_wait.h"
#include "engine/run_control.h"
#include "engine/tarvonix.h"

namespace trx {
namespace {

// Length of one wait step on a ring; after each step the loops check the abort flag again before
// waiting once more.
constexpr uint32_t kReReadWaitMs = 100;
// Init commits the lesser of these and the ring's limit: a 512 KiB listLimit commits 512 KiB,
// while a 4 MiB one commits 1 MiB.
constexpr size_t kReReadListCommit = 1024 * 1024;
constexpr size_t kReReadCalcCommit = 256 * 1024;

// Splits at the last slash: "/a/b" gives leaf "b" and parent "/a"; "/b" and "b" both give an empty
// parent, which OpenSourceDir maps to "/".
std::string ReReadParentOf(const std::string& path, std::string* leaf) {
  size_t cut = path.rfind('/');
  if (cut == std::string::npos) {
    *leaf = path;
    return std::string();
  }
  *leaf = path.substr(cut + 1);
  return path.substr(0, cut);
}

}  // namespace

SrcReReads::SrcReReads(const RunContext& context) : ctx(context) {}

SrcReReads::~SrcReReads() = default;

// Steps run in order and stop at the first failure after reporting it; the feeder is made only
// once calcList exists, because it writes into that ring.
bool SrcReReads::Init(int algorithmId, size_t listLimit, size_t calcLimit, int64_t chunk) {
  algorithm = algorithmId;
  if (!digest.Init(algorithm)) {
    ctx.engine->Fatal("Can't intialize hash");
    return false;
  }
  if (!objList.Init(std::min(kReReadListCommit, listLimit), listLimit)) {
    ctx.engine->Fatal("Can't alloc memory(rDObjList)");
    return false;
  }
  if (!resList.Init(std::min(kReReadListCommit, listLimit), listLimit)) {
    ctx.engine->Fatal("Can't alloc memory(rDResList)");
    return false;
  }
  if (!calcList.Init(std::min(kReReadCalcCommit, calcLimit), calcLimit)) {
    ctx.engine->Fatal("Can't alloc memory(src_digest)");
    return false;
  }
  feeder = std::make_unique<CalcFeeder>(ctx.engine, ctx.control, &calcList, CalcFeeder::kSrcLabels);
  feeder->Init(chunk, ctx.engine->plan.req.maxOvlNum);
  return true;
}

// --- the writer ------------------------------------------------------------------------------

bool SrcReReads::AddObj(const ObjRecord& head, const std::string& path) {
  // asked records whether this call already asked the reader for room; until it has, a full ring
  // asks rather than waits.
  bool asked = false;
  for (;;) {
    {
      WaitCondLock guard(objList.Cond());
      if (ctx.engine->IsAborted()) return false;
      // The payload is the raw header followed by the path bytes with no terminator; ServeList
      // reads back exactly pathLen bytes.
      if (void* at = objList.Alloc(sizeof(ObjRecord) + path.size())) {
        std::memcpy(at, &head, sizeof(head));
        std::memcpy(static_cast<char*>(at) + sizeof(head), path.data(), path.size());
        objList.Cond().Notify();
        if (!objList.IsShort()) return true;
        if (asked) return true;
      } else if (objList.Count() == 0) {
        // The ring lock is released around Fatal and taken again so that the guard's unlock stays
        // balanced.
        objList.Cond().UnLock();
        ctx.engine->Fatal(head.end ? "Can't alloc memory(rDObjList2)"
                                   : "Can't alloc memory(rDObjList)");
        objList.Cond().Lock();
        return false;
      } else if (asked) {
        WaitRingStep(objList, ctx.control, kReReadWaitMs);
        continue;
      }
    }
    // Short of room: the reader makes it.
    AskReader(false, false);
    asked = true;
  }
}

bool SrcReReads::QueueFile(uint64_t entrySeq, int64_t size, CalcKind kind,
                           const std::string& srcPath) {
  ObjRecord head{entrySeq, size, static_cast<uint32_t>(srcPath.size()), kind, false};
  return AddObj(head, srcPath);
}

bool SrcReReads::QueueEnd() {
  // The end marker carries no path; ServeList turns it into a kEnd calc record, which stops
  // RunDigest.
  ObjRecord head{UINT64_MAX, 0, 0, CalcKind::kFile, true};
  if (!AddObj(head, std::string())) return false;
  // Served before the writer goes idle: the reader stops looking once it has.
  AskReader(true, true);
  return true;
}

// Each call takes a new number under the request lock. With askedSeq at 4 the ask is 5; a round
// already running stores servedSeq 4, so a waiting writer keeps waiting for the next round. A
// false WaitStep ends the wait early.
void SrcReReads::AskReader(bool wait, bool evenOnTwoDisks) {
  ReqPipeline& pipe = *ctx.pipeline;
  WaitCondLock guard(pipe.ReqCond());
  const uint64_t ask = askedSeq.load(std::memory_order_relaxed) + 1;
  askedSeq.store(ask, std::memory_order_relaxed);
  pipe.ReqCond().Notify();
  while (wait && (evenOnTwoDisks || pipe.SameDisk()) &&
         servedSeq.load(std::memory_order_relaxed) < ask) {
    if (!pipe.WaitStep(ReqPipeline::kWaitStepMs)) return;
  }
}

// --- the reader ------------------------------------------------------------------------------

bool SrcReReads::ServeDigestWork() NO_THREAD_SAFETY_ANALYSIS {
  // Equal counts mean no pending request; only the reader thread serves.
  const uint64_t ask = askedSeq.load(std::memory_order_relaxed);
  if (ask == servedSeq.load(std::memory_order_relaxed)) return false;
  if (ThisThreadRole() != ThreadRole::kReader) return false;
  ReqPipeline& pipe = *ctx.pipeline;
  // The request lock is dropped while sources are read so the writer can keep queuing. servedSeq
  // gets the count read before serving, so an ask made meanwhile stays pending.
  pipe.ReqCond().UnLock();
  ServeList();
  pipe.ReqCond().Lock();
  servedSeq.store(ask, std::memory_order_relaxed);
  pipe.ReqCond().Notify();
  return true;
}

// Each record is copied out under the ring lock, fed without it, and removed only afterwards, so
// the writer sees its room come back one file at a time.
void SrcReReads::ServeList() {
  std::string path;
  for (;;) {
    ObjRecord head;
    {
      WaitCondLock guard(objList.Cond());
      RecordRing::Record* oldest = objList.Oldest();
      if (oldest == nullptr || ctx.engine->IsAborted()) break;
      const char* at = static_cast<const char*>(RecordRing::Payload(oldest));
      std::memcpy(&head, at, sizeof(head));
      path.assign(at + sizeof(head), head.pathLen);
    }
    bool going = true;
    if (head.end) {
      CalcRecord end;
      end.entrySeq = UINT64_MAX;
      going = feeder->PostNow(end, std::string(), CalcState::kEnd);
    } else {
      CalcRecord proto;
      proto.entrySeq = head.entrySeq;
      // Only regular files carry a size to read; other kinds are posted with size 0.
      proto.size = head.kind == CalcKind::kFile ? head.size : 0;
      proto.kind = head.kind;
      std::string leaf;
      SysErr err;
      // No directory is opened for non-file kinds or empty files, since no data is read from them.
      bool dirOpen =
          proto.kind != CalcKind::kFile || proto.size == 0 || OpenSourceDir(path, &leaf, &err);
      going = feeder->Feed(dirOpen, srcHandle, leaf, err, proto, std::string(), path);
    }
    {
      WaitCondLock guard(objList.Cond());
      objList.RemoveOldest();
      objList.Cond().Notify();
    }
    if (!going) break;
  }
  (void)feeder->CompleteAll();
  // The next round may come after a Move deleted directories: keep no handle.
  srcDir.clear();
  srcHandle = DirHandle();
}

// Consecutive files in one directory share a handle: "/s/d/a" then "/s/d/b" opens "/s/d" once. The
// old handle is dropped before the open, so a failure leaves none open and srcDir empty.
bool SrcReReads::OpenSourceDir(const std::string& path, std::string* leaf, SysErr* err) {
  std::string parent = ReReadParentOf(path, leaf);
  // (A new string rather than an assignment of "/": GCC 12 at -O2 misreads the latter as an
  // overlapping copy and fails the build under -Werror.)
  std::string at = parent.empty() ? std::string("/") : std::move(parent);
  if (srcHandle.IsOpen() && at == srcDir) return true;
  srcHandle = DirHandle();
  srcDir.clear();
  // The source as the walk reached it (the run follows links on the way to its sources).
  if (!ctx.engine->fileSys->OpenDir(DirHandle::Cwd(), at, true, &srcHandle, err)) return false;
  srcDir = std::move(at);
  return true;
}

// --- the source-digest thread ----------------------------------------------------------------

void SrcReReads::RunDigest() {
  // The oldest record is used outside the lock; only this thread removes calc records, so the
  // pointer stays valid until its own RemoveOldest.
  for (;;) {
    CalcRecord* rec = nullptr;
    {
      WaitCondLock guard(calcList.Cond());
      for (;;) {
        if (ctx.engine->IsAborted()) return;
        RecordRing::Record* oldest = calcList.Oldest();
        if (oldest != nullptr) {
          rec = static_cast<CalcRecord*>(RecordRing::Payload(oldest));
          if (rec->Ready()) break;
        }
        WaitRingStep(calcList, ctx.control, kReReadWaitMs);
      }
    }
    const CalcState state = rec->state;
    bool going = true;
    if (state == CalcState::kChunk || state == CalcState::kLast) {
      // The digest restarts for a new file or at offset 0. For file 7 in chunks at 0, N and 2N,
      // only the first chunk resets; the first chunk of file 8 resets again.
      if (!hashing || rec->entrySeq != hashingSeq || rec->offset == 0) {
        (void)digest.Reset();
        hashing = true;
        hashingSeq = rec->entrySeq;
      }
      if (rec->dataLen > 0) (void)digest.Update(rec->Data(), rec->dataLen);
    }
    if (state == CalcState::kLast) {
      // A file of size 0 gets the empty digest rather than a finalised digest of no data.
      bool ok = rec->size == 0 ? digest.SetEmpty(digest.Output()) : digest.Final(digest.Output());
      hashing = false;
      going = PostResult(rec->entrySeq, !ok);
    } else if (state == CalcState::kUnreadable || state == CalcState::kCopyFailed) {
      hashing = false;
      going = PostResult(rec->entrySeq, true);
    }
    WaitCondLock guard(calcList.Cond());
    calcList.RemoveOldest();
    calcList.Cond().Notify();
    if (state == CalcState::kEnd || !going) return;
  }
}

// The whole output buffer is copied even for a failed result; TakeResult ignores it in that case.
bool SrcReReads::PostResult(uint64_t entrySeq, bool failed) {
  WaitCondLock guard(resList.Cond());
  for (;;) {
    if (ctx.engine->IsAborted()) return false;
    if (void* at = resList.Alloc(sizeof(ResRecord))) {
      auto* res = static_cast<ResRecord*>(at);
      res->entrySeq = entrySeq;
      res->failed = failed ? 1 : 0;
      std::memcpy(res->digest, digest.Output(), kDigestMaxSize);
      resList.Cond().Notify();
      return true;
    }
    if (resList.Count() == 0) {
      resList.Cond().UnLock();
      ctx.engine->Fatal("Can't alloc memory(rDResList)");
      resList.Cond().Lock();
      return false;
    }
    WaitRingStep(resList, ctx.control, kReReadWaitMs);
  }
}

// --- the destination-digest thread -----------------------------------------------------------

bool SrcReReads::TakeResult(uint64_t entrySeq, uint8_t* out, bool* failed) {
  // Results arrive in the writer's order, so the oldest must be the one asked for; anything else
  // is fatal.
  WaitCondLock guard(resList.Cond());
  for (;;) {
    if (ctx.engine->IsAborted()) return false;
    if (RecordRing::Record* oldest = resList.Oldest()) {
      const auto* res = static_cast<const ResRecord*>(RecordRing::Payload(oldest));
      if (res->entrySeq != entrySeq) {
        resList.Cond().UnLock();
        ctx.engine->Fatal("Internal Error(digest)");
        resList.Cond().Lock();
        return false;
      }
      *failed = res->failed != 0;
      if (!*failed) std::memcpy(out, res->digest, kDigestMaxSize);
      resList.RemoveOldest();
      resList.Cond().Notify();
      return true;
    }
    WaitRingStep(resList, ctx.control, kReReadWaitMs);
  }
}

}  // namespace trx
