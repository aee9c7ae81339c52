#include "engine/write_verifier.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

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

bool WriteVerifier::InitTools(ReadTools* tools, uint32_t depth) {
  if (!tools->src.Init(algorithm) || !tools->dst.Init(algorithm)) return false;
  tools->queue = fs->MakeIoQueue(depth);
  return true;
}

bool WriteVerifier::Init() {
  algorithm = DigestIdFromVerifyFlags(plan->req.verifyFlags);
  const uint32_t depth = static_cast<uint32_t>(std::clamp(plan->req.maxOvlNum, 1, 64));
  bool ok = InitTools(&own, std::max<uint32_t>(depth, kReadQueueDepth));
  for (int i = 1; ok && i < kSmallReaders; ++i) {
    helpers.push_back(std::make_unique<ReadTools>());
    ok = InitTools(helpers.back().get(), 2);
  }
  if (!ok) {
    ctx.engine->Fatal("Can't intialize hash");
    return false;
  }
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
  outcomes.assign(queue.size(), Outcome());
  std::vector<size_t> small;
  for (size_t i = 0; i < queue.size(); ++i) {
    if (queue[i].kind == Item::kFile && queue[i].size > 0 && queue[i].size <= kSmallFileMax) {
      small.push_back(i);
    }
  }
  if (small.size() > 1) {
    std::atomic<size_t> next{0};
    auto readSmall = [&](ReadTools* tools) {
      for (size_t k = next.fetch_add(1); k < small.size() && !ctx.engine->IsAborted();
           k = next.fetch_add(1)) {
        ReadItem(*tools, dstRoot, queue[small[k]], &outcomes[small[k]]);
      }
    };
    std::vector<std::thread> readers;
    const size_t extra = std::min(helpers.size(), small.size() - 1);
    for (size_t h = 0; h < extra; ++h) readers.emplace_back(readSmall, helpers[h].get());
    readSmall(&own);
    for (std::thread& t : readers) t.join();
  }
  for (size_t i = 0; i < queue.size(); ++i) {
    if (ctx.engine->IsAborted()) break;
    if (!outcomes[i].read) ReadItem(own, dstRoot, queue[i], &outcomes[i]);
    Conclude(dstRoot, queue[i], outcomes[i]);
  }
  queue.clear();
  outcomes.clear();
  queuedBytes = 0;
  // Directories may go (Move) or be renamed by the next source: keep no handle between batches.
  auto forget = [](ReadTools& tools) {
    tools.relDir.clear();
    tools.dir = DirHandle();
    tools.srcDir.clear();
    tools.srcHandle = DirHandle();
  };
  forget(own);
  for (auto& tools : helpers) forget(*tools);
}

void WriteVerifier::ReadItem(ReadTools& tools, const DirHandle& dstRoot, const Item& item,
                             Outcome* out) {
  out->read = true;
  if (item.kind != Item::kFile) return;
  const std::string shownPath = plan->dst.path + item.dstRel;
  if ((plan->req.verifyFlags & VF_VERIFY_BOTH) != 0) {
    std::string srcLeaf;
    SysErr err;
    if (!OpenSourceParent(tools, item.srcPath, &srcLeaf, &err)) {
      out->errors.push_back({"OpenFile(src_digest)", item.srcPath, 0, err});
      out->unreadable |= kVerifySrcUnreadable;
    } else if (!ReadDigest(tools, tools.srcHandle, srcLeaf, item.srcPath, item.size, true,
                           &tools.src, out)) {
      out->unreadable |= kVerifySrcUnreadable;
    } else {
      std::memcpy(out->expected, tools.src.Output(), kDigestMaxSize);
    }
  } else {
    std::memcpy(out->expected, item.expected, kDigestMaxSize);
  }
  std::string leaf;
  SysErr err;
  if (!OpenParent(tools, dstRoot, item.dstRel, &leaf, &err)) {
    out->errors.push_back({"OpenFile(dst_digest)", shownPath, 0, err});
    out->unreadable |= kVerifyDstUnreadable;
  } else if (!ReadDigest(tools, tools.dir, leaf, shownPath, item.size, false, &tools.dst, out)) {
    out->unreadable |= kVerifyDstUnreadable;
  } else {
    std::memcpy(out->actual, tools.dst.Output(), kDigestMaxSize);
  }
}

void WriteVerifier::Conclude(const DirHandle& dstRoot, const Item& item, const Outcome& outcome) {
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
  for (const PendingError& e : outcome.errors) {
    ctx.engine->ReportError(e.message, e.path, e.flags, e.err);
  }
  const uint8_t* expected = outcome.expected;
  const uint8_t* actual = outcome.actual;
  const size_t size = DigestSize(algorithm);
  const bool done = outcome.unreadable == 0 && std::memcmp(expected, actual, size) == 0;
  // The directory again on this thread, for the record, the time and the failure action.
  std::string leaf;
  SysErr err;
  const DirHandle* dir = OpenParent(own, dstRoot, item.dstRel, &leaf, &err) ? &own.dir : nullptr;
  const bool infoWanted = (vf & VF_VERIFY_INFO) != 0 && dir != nullptr;

  if (done) {
    if (infoWanted) WriteInfo(*dir, leaf, item, true, expected, actual, shownPath);
    if ((vf & VF_VERIFY_STAMP) != 0 && dir != nullptr) RestoreTime(*dir, leaf, item, shownPath);
    ListDigest digest{DigestName(algorithm), expected, size};
    ctx.engine->ListLine(shownPath, LK_FILE, item.mtime, item.size, &digest);
    Count(Total::verifyFiles, 1);
    ReportMove(item.entrySeq, true);
    return;
  }

  // A failed copy: its record says so, then the failure action deals with the file.
  if (infoWanted && (outcome.unreadable & kVerifyDstUnreadable) == 0) {
    WriteInfo(*dir, leaf, item, false, expected, actual, shownPath);
  }
  VerifyFailure failure;
  failure.algorithm = algorithm;
  failure.expected = expected;
  failure.actual = actual;
  failure.unreadable = outcome.unreadable;
  if (dir != nullptr) {
    for (const VerifyErrorLine& line : VerifyErrorAction(
             fs, *dir, leaf, vf, static_cast<uint32_t>(plan->req.aclReset), failure)) {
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

bool WriteVerifier::ReadDigest(ReadTools& tools, const DirHandle& dir, const std::string& name,
                               const std::string& shownPath, int64_t size, bool source,
                               Digest* digest, Outcome* out) {
  DigestReadOpts opts;
  opts.chunkSize =
      std::max<int64_t>(plan->digestSize > 0 ? plan->digestSize : plan->readSize, 64 * 1024);
  opts.maxInFlight = std::clamp(plan->req.maxOvlNum, 1, 64);
  opts.osBuffered = (plan->req.flags & CF_READ_OSBUF) != 0;
  opts.followLinks = (plan->req.flags & CF_FOLLOW_REPARSE) != 0;
  opts.aborted = &ctx.engine->aborted;
  DigestReadResult result;
  bool ok = MakeDigest(fs, tools.queue.get(), dir, name, size, false, opts, digest, &result);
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
  out->errors.push_back({what, shownPath, flags, result.err});
  return false;
}

bool WriteVerifier::OpenParent(ReadTools& tools, const DirHandle& root, const std::string& rel,
                               std::string* leaf, SysErr* err) {
  std::string relDir = ParentOf(rel, leaf);
  if (tools.dir.IsOpen() && relDir == tools.relDir) return true;
  tools.dir = DirHandle();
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
  tools.dir = std::move(at);
  tools.relDir = std::move(relDir);
  return true;
}

bool WriteVerifier::OpenSourceParent(ReadTools& tools, const std::string& path, std::string* leaf,
                                     SysErr* err) {
  std::string parent = ParentOf(path, leaf);
  // (A new string rather than an assignment of "/": GCC 12 at -O2 misreads the latter as an
  // overlapping copy and fails the build under -Werror.)
  std::string dir = parent.empty() ? std::string("/") : std::move(parent);
  if (tools.srcHandle.IsOpen() && dir == tools.srcDir) return true;
  tools.srcHandle = DirHandle();
  // The source as the walk reached it (the run follows links on the way to its sources).
  if (!fs->OpenDir(DirHandle::Cwd(), dir, true, &tools.srcHandle, err)) return false;
  tools.srcDir = std::move(dir);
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
  std::string record =
      FormatVerifyInfo(done, FileTimeNow(), item.mtime, item.size, algorithm, expected, actual);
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
