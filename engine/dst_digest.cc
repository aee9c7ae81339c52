/*
 * Runs the destination side of verification. Run takes the oldest calc record once it is ready,
 * Hash folds a file's chunks into one running digest, and Conclude compares it with the expected
 * bytes and lists, counts, reports and releases the file. The running digest, hashingSeq and the
 * hashing flag carry over from record to record, so records are taken strictly in list order. A
 * cached parent directory, opened below the root one component at a time, serves consecutive files
 * in one directory.
 */
#include "engine/dst_digest.h"

#include <algorithm>
#include <cstring>

#include "engine/dir_below.h"
#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/move_list.h"
#include "engine/ring_wait.h"
#include "engine/run_control.h"
#include "engine/src_reread.h"
#include "engine/tarvonix.h"
#include "engine/verify_error_action.h"
#include "engine/verify_info.h"
#include "foundation/file_time.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// Milliseconds per wait step; the waiting loops check for an abort between steps.
constexpr uint32_t kDstDigestWaitMs = 100;
// The calc list commits this much at start and grows as records reach further.
constexpr size_t kDstCalcCommit = 256 * 1024;

CalcRecord* CalcOf(RecordRing::Record* r) {
  return static_cast<CalcRecord*>(RecordRing::Payload(r));
}

// "a/b/c" gives parent "a/b" and leaf "c"; "c" gives an empty parent, which OpenDirBelow takes as
// the root itself.
std::string DstParentOf(const std::string& rel, std::string* leaf) {
  size_t cut = rel.rfind('/');
  if (cut == std::string::npos) {
    *leaf = rel;
    return std::string();
  }
  *leaf = rel.substr(cut + 1);
  return rel.substr(0, cut);
}

}  // namespace

DstDigester::DstDigester(const RunContext& context) : ctx(context) {}

DstDigester::~DstDigester() = default;

bool DstDigester::Init(int algorithmId, size_t limit, int64_t readChunk) {
  algorithm = algorithmId;
  chunk = readChunk;
  if (!digest.Init(algorithm)) {
    ctx.engine->Fatal("Can't intialize hash");
    return false;
  }
  // The initial commit is the smaller of 256 KiB and limit, so a limit below 256 KiB holds from
  // the start.
  if (!calcList.Init(std::min(kDstCalcCommit, limit), limit)) {
    ctx.engine->Fatal("Can't alloc memory(dst_digest)");
    return false;
  }
  return true;
}

// Example: maxOvlNum 4 and readSize 1 MiB give 5 x (1 MiB + 256 KiB) = 6,553,600, already a
// multiple of 256 KiB; 0 and 4 KiB are raised to 1 and 64 KiB, giving 655,360, rounded up to
// 786,432.
size_t DstDigester::CalcListLimit(int32_t maxOvlNum, int64_t readSize) {
  constexpr size_t kStep = 256 * 1024;
  const size_t ovl = static_cast<size_t>(std::clamp(maxOvlNum, 1, 64));
  const size_t chunk = static_cast<size_t>(std::max<int64_t>(readSize, 64 * 1024));
  return ((ovl + 1) * (chunk + kStep) + kStep - 1) / kStep * kStep;
}

void DstDigester::SetRoot(DirHandle handle) {
  root = std::move(handle);
  rootSet = true;
}

CalcRecord* DstDigester::NextReady() {
  WaitCondLock guard(calcList.Cond());
  for (;;) {
    if (ctx.engine->IsAborted()) return nullptr;
    RecordRing::Record* oldest = calcList.Oldest();
    if (oldest != nullptr && CalcOf(oldest)->Ready()) return CalcOf(oldest);
    WaitRingStep(calcList, ctx.control, kDstDigestWaitMs);
  }
}

// Rechecks the abort flag after every step, so an aborted run with records left returns false
// instead of blocking.
bool DstDigester::WaitEmpty() {
  WaitCondLock guard(calcList.Cond());
  for (;;) {
    if (ctx.engine->IsAborted()) return false;
    if (calcList.Count() == 0) return true;
    WaitRingStep(calcList, ctx.control, kDstDigestWaitMs);
  }
}

void DstDigester::Run() {
  for (;;) {
    CalcRecord* rec = NextReady();
    if (rec == nullptr) return;
    // The record stays in the list (and the writer leaves it alone) until it is removed below.
    const bool end = rec->state == CalcState::kEnd;
    // The state is read above because rec points into the ring and is gone after RemoveOldest;
    // kEnd itself takes the default branch.
    switch (rec->state) {
      case CalcState::kChunk: Hash(*rec); break;
      case CalcState::kLast: {
        // A file of size 0 has nothing to hash; Conclude uses the empty digest instead.
        if (rec->kind == CalcKind::kFile && rec->size > 0) Hash(*rec);
        KeptFile file;
        // Kept files queue in the order of their last records, so the front one is this record's
        // file.
        if (rec->kept != 0) {
          WaitCondLock guard(calcList.Cond());
          file = std::move(kept.files.front());
          kept.files.pop_front();
        }
        Conclude(*rec, rec->kept != 0 ? &file : nullptr);
        break;
      }
      case CalcState::kCopyFailed:
      case CalcState::kUnreadable:
        // Drops the partial digest; the state not being kLast makes Conclude flag the destination
        // unreadable.
        hashing = false;
        Conclude(*rec, nullptr);
        break;
      default:  // kSkip: a chunk whose read failed; the file's kUnreadable record follows
        break;
    }
    // Removing frees the record's space; the notify wakes threads waiting on the ring, such as
    // WaitEmpty.
    WaitCondLock guard(calcList.Cond());
    calcList.RemoveOldest();
    calcList.Cond().Notify();
    if (end) return;
  }
}

void DstDigester::Hash(CalcRecord& rec) {
  // A fresh digest starts for a new entrySeq, after a conclusion, or at offset 0: seq 7 at offsets
  // 0 and 1 MiB then seq 8 at 0 hash as two digests.
  if (!hashing || rec.entrySeq != hashingSeq || rec.offset == 0) {
    (void)digest.Reset();
    hashing = true;
    hashingSeq = rec.entrySeq;
  }
  if (rec.dataLen > 0) (void)digest.Update(rec.Data(), rec.dataLen);
}

void DstDigester::Conclude(CalcRecord& rec, const KeptFile* keptFile) {
  const RunPlan& plan = ctx.engine->plan;
  const uint32_t vf = plan.req.verifyFlags;
  const std::string rel(rec.Path());
  const std::string shownPath = plan.dst.path + rel;
  if (ctx.srcReReads != nullptr) {
    // Perfect verification: the source's digest read again, in the same order as the files.
    bool srcFailed = false;
    // Without a result the record is removed unconcluded: not listed, counted or reported.
    if (!ctx.srcReReads->TakeResult(rec.entrySeq, rec.expected, &srcFailed)) return;
    if (srcFailed) rec.errors |= kVerifySrcUnreadable;
  }
  if (rec.kind != CalcKind::kFile) {
    ConcludeLink(rec, shownPath);
    return;
  }
  // Starts from the source-side error bits and adds the destination's when its last chunk never
  // came.
  uint32_t unreadable = rec.errors;
  std::memset(actual, 0, sizeof(actual));
  if (rec.state != CalcState::kLast) {
    unreadable |= kVerifyDstUnreadable;
  } else if (rec.size == 0) {
    // Nothing was read: both sides are the algorithm's digest of no bytes.
    (void)digest.SetEmpty(actual);
    // The expected bytes become the empty digest too unless the source failed, so an empty file
    // matches.
    if ((unreadable & kVerifySrcUnreadable) == 0) (void)digest.SetEmpty(rec.expected);
  } else if (!hashing || hashingSeq != rec.entrySeq || !digest.Final(actual)) {
    // A digest that cannot be finished counts as an unreadable destination, not a mismatch.
    unreadable |= kVerifyDstUnreadable;
  }
  // Each conclusion ends the running digest, so the next file's first chunk starts afresh.
  hashing = false;
  const uint8_t* expected = rec.expected;
  const size_t size = DigestSize(algorithm);
  const bool done = unreadable == 0 && std::memcmp(expected, actual, size) == 0;
  std::string leaf;
  SysErr err;
  // Without the directory, info, timestamp and failure action are skipped; the failure is still
  // reported with its base text.
  const bool haveDir = OpenParent(rel, &leaf, &err);
  const bool infoWanted = (vf & VF_VERIFY_INFO) != 0 && haveDir;

  if (done) {
    if (infoWanted) WriteInfo(leaf, keptFile, rec, true, actual, shownPath);
    if ((vf & VF_VERIFY_STAMP) != 0 && haveDir) RestoreTime(leaf, rec, shownPath);
    ListDigest listed{DigestName(algorithm), expected, size};
    ctx.engine->ListLine(shownPath, LK_FILE, rec.mtime, rec.size, &listed);
    Count(Total::verifyFiles, 1);
    ReportMove(rec.entrySeq, true);
    return;
  }

  // A failed copy: its record says so, then the failure action deals with the file.
  if (infoWanted && (unreadable & kVerifyDstUnreadable) == 0) {
    // Only when the destination was read, so the record holds a real digest of the bad copy.
    WriteInfo(leaf, keptFile, rec, false, actual, shownPath);
  }
  VerifyFailure failure;
  failure.algorithm = algorithm;
  failure.expected = expected;
  failure.actual = actual;
  failure.unreadable = unreadable;
  if (haveDir) {
    for (const VerifyErrorLine& line :
         VerifyErrorAction(ctx.engine->fileSys, dir, leaf, vf,
                           static_cast<uint32_t>(plan.req.aclReset), failure)) {
      ctx.engine->ReportError(line.message, shownPath, line.err.Failed() ? 0 : kErrNoSysText,
                              line.err);
    }
  } else {
    ctx.engine->ReportError(VerifyErrorBaseText(failure), shownPath, kErrNoSysText);
  }
  Count(Total::rErrFiles, 1);
  // Lists the digest the destination actually has, not the expected one.
  ListDigest listed{DigestName(algorithm), actual, size};
  ctx.engine->ListLine(shownPath, LK_FILE | LK_ALERT, rec.mtime, rec.size, &listed);
  ReportMove(rec.entrySeq, false);
}

void DstDigester::ConcludeLink(const CalcRecord& rec, const std::string& shownPath) {
  // Nothing to read back: a hard link is its first copy's inode, a symlink holds no data.
  if (rec.kind == CalcKind::kHardLink) {
    ctx.engine->ListLine(shownPath, LK_HARDLINK, rec.mtime);
    Count(Total::verifyFiles, 1);
  } else {
    ctx.engine->ListLine(shownPath, LK_LINK, rec.mtime);
  }
  ReportMove(rec.entrySeq, true);
}

bool DstDigester::OpenParent(const std::string& rel, std::string* leaf, SysErr* err) {
  std::string parent = DstParentOf(rel, leaf);
  if (dir.IsOpen() && parent == relDir) return true;
  // Cleared before reopening, so after a failed open the next call retries instead of matching a
  // stale handle.
  dir = DirHandle();
  relDir.clear();
  // Never through a link planted since the copy.
  if (!OpenDirBelow(ctx.engine->fileSys, root, parent, &dir, err)) return false;
  relDir = std::move(parent);
  return true;
}

void DstDigester::WriteInfo(const std::string& name, const KeptFile* keptFile,
                            const CalcRecord& rec, bool done, const uint8_t* actualDigest,
                            const std::string& shownPath) {
  const RunPlan& plan = ctx.engine->plan;
  if ((plan.dst.vol.flags & VOL_USER_XATTRS) == 0) {
    if (!xattrNoteSaid) {
      xattrNoteSaid = true;
      // A note once per run, not an error per file: every file would say the same.
      ctx.engine->errorText.AppendError(
          "Verify information not written: the destination cannot hold user extended attributes",
          false, SysErr(), plan.dst.path);
    }
    return;
  }
  std::string record = FormatVerifyInfo(done, FileTimeNow(), rec.mtime, rec.size, algorithm,
                                        rec.expected, actualDigest);
  SysErr err;
  bool written;
  if (keptFile != nullptr) {
    // The file the digest was taken from, still open: no second open by name.
    EntryInfo before;
    // The mode and write time the read's open saw stand for the file's state before the write.
    before.mode = keptFile->mode;
    before.writeTime = keptFile->writeTime;
    before.writeTimeNs = keptFile->writeTimeNs;
    written = WriteVerifyInfoOn(ctx.engine->fileSys, keptFile->h, before, record, &err);
  } else {
    written = WriteVerifyInfo(ctx.engine->fileSys, dir, name, record, &err);
  }
  if (written) return;
  // Otherwise a failed info write is silent and the file stays verified.
  if ((plan.req.flags & CF_STREAMERR_LOG) != 0) {
    ctx.engine->ReportError("CreateFile(st)", shownPath, 0, err);
  }
}

void DstDigester::RestoreTime(const std::string& name, const CalcRecord& rec,
                              const std::string& shownPath) {
  FileTimes times;
  times.writeTime = rec.mtime;
  times.writeTimeNs = rec.mtimeNs;
  SysErr err;
  // A failed restore counts a write error but leaves the file verified.
  if (ctx.engine->fileSys->SetTimesAt(dir, name, times, &err)) return;
  Count(Total::wErrFiles, 1);
  ctx.engine->ReportError("Failed to restore timestamp2", shownPath, 0, err);
}

void DstDigester::ReportMove(uint64_t entrySeq, bool done) {
  if (ctx.moveList == nullptr) return;
  ctx.moveList->MoveListReport(entrySeq, done ? MoveList::MoveDone : MoveList::MoveFailed);
}

void DstDigester::Count(Total which, int64_t n) {
  ctx.engine->curTotal.load(std::memory_order_relaxed)->Add(which, n);
}

}  // namespace trx
