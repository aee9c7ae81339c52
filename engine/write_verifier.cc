#include "engine/write_verifier.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/error_text.h"
#include "engine/make_digest.h"
#include "engine/move_list.h"
#include "engine/tarvonix.h"
#include "engine/verify_error_action.h"
#include "engine/verify_info.h"
#include "foundation/file_time.h"
#include "foundation/trace.h"

namespace trx {
namespace {

constexpr int32_t kReadQueueDepth = 8;

std::string ParentOf(const std::string& rel, std::string* leaf) {
  size_t cut = rel.rfind('/');
  if (cut == std::string::npos) {
    *leaf = rel;
    return std::string();
  }
  *leaf = rel.substr(cut + 1);
  return rel.substr(0, cut);
}

}  // namespace

WriteVerifier::WriteVerifier(const RunContext& context) : ctx(context) {
  fs = ctx.engine->fileSys;
  plan = &ctx.engine->plan;
}

WriteVerifier::~WriteVerifier() = default;

bool WriteVerifier::Init() {
  algorithm = DigestIdFromVerifyFlags(plan->req.verifyFlags);
  if (!srcDigest.Init(algorithm) || !dstDigest.Init(algorithm)) {
    ctx.engine->Fatal("Can't intialize hash");
    return false;
  }
  int32_t depth = std::clamp(plan->req.maxOvlNum, 1, 64);
  ioQueue = fs->MakeIoQueue(static_cast<uint32_t>(std::max(depth, kReadQueueDepth)));
  return true;
}

bool WriteVerifier::Add(Item&& item) {
  queuedBytes += std::max<int64_t>(item.size, 0);
  queue.push_back(std::move(item));
  return queue.size() >= kBatchFiles || queuedBytes >= kBatchBytes;
}

void WriteVerifier::Flush(const DirHandle& dstRoot) {
  Trace("verify: batch of %zu files\n", queue.size());
  if (queue.size() > 1) {
    // One flush of the destination for the whole batch: otherwise each unbuffered read-back
    // would first write that one file's cached data out on its own, a device round trip per
    // small file. Best effort: the read-back itself still writes out what this one missed.
    (void)fs->SyncVolume(dstRoot, nullptr);
  }
  for (const Item& item : queue) {
    if (ctx.engine->IsAborted()) break;
    VerifyOne(dstRoot, item);
  }
  queue.clear();
  queuedBytes = 0;
  // Directories may go (Move) or be renamed by the next source: keep no handle between batches.
  cachedRelDir.clear();
  cachedDir = DirHandle();
  cachedSrcDir.clear();
  cachedSrc = DirHandle();
}

void WriteVerifier::VerifyOne(const DirHandle& dstRoot, const Item& item) {
  const uint32_t vf = plan->req.verifyFlags;
  std::string shownPath = plan->dst.path + item.dstRel;
  if (item.kind != Item::kFile) {
    // Nothing to read back: a hard link is its first copy's inode, a symlink holds no data.
    if (item.kind == Item::kHardLink) {
      ctx.engine->ListLine(shownPath, LK_HARDLINK, item.mtime);
      Count(Total::verifyFiles, 1);
    } else {
      ctx.engine->ListLine(shownPath, LK_LINK, item.mtime);
    }
    ReportMove(item.entrySeq, true);
    return;
  }

  uint8_t expected[kDigestMaxSize] = {};
  uint32_t unreadable = 0;
  if ((vf & VF_VERIFY_BOTH) != 0) {
    std::string srcLeaf;
    SysErr err;
    if (!OpenSourceParent(item.srcPath, &srcLeaf, &err)) {
      ctx.engine->ReportError("OpenFile(src_digest)", item.srcPath, 0, err);
      unreadable |= kVerifySrcUnreadable;
    } else if (!ReadDigest(cachedSrc, srcLeaf, item.srcPath, item.size, true, &srcDigest)) {
      unreadable |= kVerifySrcUnreadable;
    } else {
      std::memcpy(expected, srcDigest.Output(), kDigestMaxSize);
    }
  } else {
    std::memcpy(expected, item.expected, kDigestMaxSize);
  }

  std::string leaf;
  SysErr err;
  const DirHandle* dir = nullptr;
  if (!OpenParent(dstRoot, item.dstRel, &leaf, &err)) {
    ctx.engine->ReportError("OpenFile(dst_digest)", shownPath, 0, err);
    unreadable |= kVerifyDstUnreadable;
    std::memset(dstDigest.Output(), 0, kDigestMaxSize);
  } else {
    dir = &cachedDir;
    if (!ReadDigest(*dir, leaf, shownPath, item.size, false, &dstDigest)) {
      unreadable |= kVerifyDstUnreadable;
    }
  }
  const uint8_t* actual = dstDigest.Output();
  const size_t size = DigestSize(algorithm);
  const bool done = unreadable == 0 && std::memcmp(expected, actual, size) == 0;
  const bool infoWanted = (vf & VF_VERIFY_INFO) != 0 && dir != nullptr;

  if (done) {
    if (infoWanted) WriteInfo(*dir, leaf, item, true, expected, actual, shownPath);
    if ((vf & VF_VERIFY_STAMP) != 0) RestoreTime(*dir, leaf, item, shownPath);
    ListDigest digest{DigestName(algorithm), expected, size};
    ctx.engine->ListLine(shownPath, LK_FILE, item.mtime, item.size, &digest);
    Count(Total::verifyFiles, 1);
    ReportMove(item.entrySeq, true);
    return;
  }

  // A failed copy: its record says so, then the failure action deals with the file.
  if (infoWanted && (unreadable & kVerifyDstUnreadable) == 0) {
    WriteInfo(*dir, leaf, item, false, expected, actual, shownPath);
  }
  VerifyFailure failure;
  failure.algorithm = algorithm;
  failure.expected = expected;
  failure.actual = actual;
  failure.unreadable = unreadable;
  if (dir != nullptr) {
    for (const VerifyErrorLine& line :
         VerifyErrorAction(fs, *dir, leaf, vf, static_cast<uint32_t>(plan->req.aclReset), failure)) {
      ctx.engine->ReportError(line.message, shownPath, line.err.Failed() ? 0 : kErrNoSysText,
                              line.err);
    }
  } else {
    ctx.engine->ReportError(VerifyErrorBaseText(failure), shownPath, kErrNoSysText);
  }
  Count(Total::rErrFiles, 1);
  ListDigest digest{DigestName(algorithm), actual, size};
  ctx.engine->ListLine(shownPath, LK_FILE | LK_ALERT, item.mtime, item.size, &digest);
  ReportMove(item.entrySeq, false);
}

bool WriteVerifier::ReadDigest(const DirHandle& dir, const std::string& name,
                               const std::string& shownPath, int64_t size, bool source,
                               Digest* digest) {
  DigestReadOpts opts;
  opts.chunkSize = std::max<int64_t>(plan->digestSize > 0 ? plan->digestSize : plan->readSize,
                                     64 * 1024);
  opts.maxInFlight = std::clamp(plan->req.maxOvlNum, 1, 64);
  opts.osBuffered = (plan->req.flags & CF_READ_OSBUF) != 0;
  opts.followLinks = (plan->req.flags & CF_FOLLOW_REPARSE) != 0;
  opts.aborted = &ctx.engine->aborted;
  DigestReadResult result;
  bool ok = MakeDigest(fs, ioQueue.get(), dir, name, size, false, opts, digest, &result);
  Count(Total::verifyTrans, result.bytes);
  if (ok || ctx.engine->IsAborted()) return ok;
  const char* what = nullptr;
  uint32_t flags = 0;
  if (result.openFailed) {
    what = source ? "OpenFile(src_digest)" : "OpenFile(dst_digest)";
  } else if (result.sizeChanged) {
    what = source ? "Size is changed(src_digest)" : "Size is changed(dst_digest)";
    flags = kErrNoSysText;
  } else if (result.waitFailed) {
    what = source ? "ReadFile(src_digest2)" : "ReadFile(dst_digest2)";
  } else {
    what = source ? "ReadFile(src_digest)" : "ReadFile(dst_digest)";
  }
  if (!result.err.Failed()) flags = kErrNoSysText;
  ctx.engine->ReportError(what, shownPath, flags, result.err);
  return false;
}

bool WriteVerifier::OpenParent(const DirHandle& root, const std::string& rel, std::string* leaf,
                               SysErr* err) {
  std::string relDir = ParentOf(rel, leaf);
  if (cachedDir.IsOpen() && relDir == cachedRelDir) return true;
  cachedDir = DirHandle();
  if (!root.IsOpen()) {
    *err = SysErrFromCode(ENOENT);
    return false;
  }
  DirHandle at;
  if (!fs->OpenDir(root, ".", false, &at, err)) return false;
  std::string_view rest(relDir);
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
  cachedDir = std::move(at);
  cachedRelDir = std::move(relDir);
  return true;
}

bool WriteVerifier::OpenSourceParent(const std::string& path, std::string* leaf, SysErr* err) {
  std::string dir = ParentOf(path, leaf);
  if (dir.empty()) dir = "/";
  if (cachedSrc.IsOpen() && dir == cachedSrcDir) return true;
  cachedSrc = DirHandle();
  // The source as the walk reached it (the run follows links on the way to its sources).
  if (!fs->OpenDir(DirHandle::Cwd(), dir, true, &cachedSrc, err)) return false;
  cachedSrcDir = std::move(dir);
  return true;
}

void WriteVerifier::WriteInfo(const DirHandle& dir, const std::string& name, const Item& item,
                              bool done, const uint8_t* expected, const uint8_t* actual,
                              const std::string& shownPath) {
  if ((plan->dst.vol.flags & VOL_USER_XATTRS) == 0) {
    if (!xattrNoteSaid) {
      xattrNoteSaid = true;
      // A note once per run, not an error per file: every file would say the same.
      ctx.engine->errorText.AppendLine(FormatErrorLine(
          "Verify information not written: the destination cannot hold user extended attributes",
          false, SysErr(), plan->dst.path));
    }
    return;
  }
  std::string record = FormatVerifyInfo(done, FileTimeNow(), item.mtime, item.size, algorithm,
                                        expected, actual);
  SysErr err;
  if (WriteVerifyInfo(fs, dir, name, record, &err)) return;
  if ((plan->req.flags & CF_STREAMERR_LOG) != 0) {
    ctx.engine->ReportError("CreateFile(st)", shownPath, 0, err);
  }
}

void WriteVerifier::RestoreTime(const DirHandle& dir, const std::string& name, const Item& item,
                                const std::string& shownPath) {
  FileTimes times;
  times.writeTime = item.mtime;
  times.writeTimeNs = item.mtimeNs;
  SysErr err;
  if (fs->SetTimesAt(dir, name, times, &err)) return;
  Count(Total::wErrFiles, 1);
  ctx.engine->ReportError("Failed to restore timestamp2", shownPath, 0, err);
}

void WriteVerifier::ReportMove(uint64_t entrySeq, bool done) {
  if (ctx.moveList == nullptr) return;
  ctx.moveList->MoveListReport(entrySeq, done ? MoveList::MoveDone : MoveList::MoveFailed);
}

void WriteVerifier::Count(Total which, int64_t n) {
  ctx.engine->curTotal.load(std::memory_order_relaxed)->Add(which, n);
}

}  // namespace trx
