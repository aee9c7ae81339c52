// The writer thread's request loop and the destination tree: taking and releasing requests in
// sequence order, the directory levels (one open directory handle per level, so trees deeper
// than PATH_MAX work), and the directories' own metadata, set after their children.
#include "engine/writer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "engine/byte_units.h"
#include "engine/deleter.h"
#include "engine/error_text.h"
#include "engine/file_entry.h"
#include "engine/req_pipeline.h"
#include "engine/run_reserve.h"
#include "engine/speed_control.h"
#include "engine/tarvonix.h"
#include "engine/utf8_case.h"
#include "foundation/trace.h"

namespace trx {
namespace {

constexpr size_t kStatSvCommit = 4 * kKiB;
constexpr size_t kStatSvLimit = 3 * kMiB + 512 * kKiB;
constexpr size_t kExtBufCommit = 64 * kKiB;
constexpr int64_t kMaxWriteSize = 1024 * static_cast<int64_t>(kMiB);
constexpr size_t kDupBaseMax = 260 * 3;

// Grows buf so that n more bytes fit behind Used(), in steps of at least step bytes.
bool MakeRoom(PageBuf* buf, size_t n, size_t step) {
  size_t need = buf->Used() + n;
  if (need <= buf->Committed()) return true;
  size_t more = (need - buf->Committed() + step - 1) / step * step;
  if (buf->Committed() + more > buf->Limit()) more = buf->Limit() - buf->Committed();
  return buf->Committed() + more >= need && buf->Commit(more);
}

bool NamesEqualIgnoringCase(std::string_view a, std::string_view b) {
  size_t matched = 0;
  return a.size() == b.size() && StartsWithText(a, b, true, &matched) && matched == a.size();
}

}  // namespace

Writer::Writer(const RunContext& context) : ctx(context), links(context.engine->links) {
  fs = ctx.engine->fileSys;
  plan = &ctx.engine->plan;
  // Set up before the threads start: the reader registers files it skips from the first
  // directory on.
  bool linksWanted =
      (plan->req.flags & CF_LINKDEST) != 0 && (plan->dst.vol.flags & VOL_HARDLINKS) != 0;
  links.Clear();
  if (linksWanted) {
    linksReady = links.Init(static_cast<uint32_t>(std::max(plan->req.linkHashSize, 1)));
  }
}

Writer::~Writer() = default;

// --- helpers ---------------------------------------------------------------------------------

bool Writer::Aborted() const { return ctx.engine->IsAborted(); }

bool Writer::RealPass() const {
  return !plan->listing && !ctx.engine->estimating.load(std::memory_order_relaxed);
}

void Writer::Count(Total which, int64_t n) {
  ctx.engine->curTotal.load(std::memory_order_relaxed)->Add(which, n);
}

std::string_view Writer::DisplayPath() const { return dstPath; }

ErrorOutcome Writer::Report(std::string_view message, uint32_t flags, SysErr err) {
  return ReportAt(message, DisplayPath(), flags, err);
}

ErrorOutcome Writer::ReportAt(std::string_view message, std::string_view path, uint32_t flags,
                              SysErr err) {
  if (!err.Failed()) flags |= kErrNoSysText;
  // Reports made after a stop are dropped by the engine: they are no file's own error.
  if (!Aborted()) ++reportCount;
  return ctx.engine->ReportError(message, path, flags, err);
}

void Writer::NotBuilt(std::string_view what) {
  if (notBuiltReported) return;
  notBuiltReported = true;
  std::string message(what);
  message += " is not built yet";
  ReportAt(message, DisplayPath(), kErrFatal | kErrNoSysText);
}

bool Writer::ExtraUnsupported(const SysErr& err) {
  if (err.cls != ErrClass::kNotSupported) return false;
  SayExtraUnsupported(err);
  return true;
}

void Writer::SayExtraUnsupported(const SysErr& err) {
  if (extraUnsupportedSaid || !RealPass()) return;
  extraUnsupportedSaid = true;
  // A note, not an error: the data is copied, and every entry would say the same.
  ctx.engine->errorText.AppendError(
      "Extended attributes and ACLs not copied: the destination cannot hold them", false, err,
      plan->dst.path);
}

std::string Writer::DupName(std::string_view name, int32_t dupNo) {
  if (dupNo == 0) return std::string(name);
  size_t dot = name.rfind('.');
  std::string_view base = name.substr(0, dot);
  if (base.size() > kDupBaseMax) base = base.substr(0, kDupBaseMax);
  std::string out(base);
  out += '(';
  out += std::to_string(dupNo);
  out += ')';
  if (dot != std::string_view::npos) out += name.substr(dot);
  return out;
}

std::string Writer::TempName(std::string_view kind) {
  // Unpredictable, so that nobody can plant the name beforehand; created O_EXCL all the same.
  thread_local std::mt19937_64 random{std::random_device{}()};
  char buf[24];
  std::snprintf(buf, sizeof(buf), "-%016" PRIx64, static_cast<uint64_t>(random()));
  std::string out = ".trx-";
  out += kind;
  out += buf;
  return out;
}

uint32_t Writer::ModeMask(bool withSecurity) {
  // Without the security block only the rwx bits travel: a copy never gains setuid, setgid
  // or sticky bits under an owner that did not have them.
  return withSecurity ? kModePermMask : 0777;
}

void Writer::SetCancelMarker(uint64_t entrySeq) {
  WaitCondLock guard(ctx.pipeline->ReqCond());
  ctx.pipeline->SetCancelMarker(entrySeq);
}

// --- requests --------------------------------------------------------------------------------

bool Writer::Check(const ReqHeader* req) {
  return ctx.pipeline->CheckRequest(req, "Internal Error(canaryw)");
}

void Writer::ReleaseFinished(ReqPipeline& pipe) {
  // Requests still written from stay alive; everything older than the oldest pending write
  // goes, in sequence order.
  uint64_t oldestBusy = std::numeric_limits<uint64_t>::max();
  if (!busySlots.empty()) oldestBusy = slots[busySlots.front()].req->seq;
  if (current != nullptr) {
    pipe.PushInFlight(current);
    current = nullptr;
  }
  for (ReqHeader* head = pipe.InFlightHead(); head != nullptr && head->seq < oldestBusy;
       head = pipe.InFlightHead()) {
    pipe.PopInFlight();
    if (!pipe.ReleaseRequest(head)) return;
  }
}

ReqHeader* Writer::RecvRequest() {
  ReqPipeline& pipe = *ctx.pipeline;
  DestListExchange& destList = ctx.engine->destList;
  // A destination listing the reader waits for comes before the next request.
  if (destList.Pending()) (void)destList.ServeOne(fs);
  {
    WaitCondLock guard(pipe.ReqCond());
    ReleaseFinished(pipe);
    if (heldNext != nullptr) {
      current = heldNext;
      heldNext = nullptr;
      return current;
    }
    for (;;) {
      if (Aborted()) return nullptr;
      if (pipe.WriterQueueHead() != nullptr) break;
      pipe.SetWriterIdle(pipe.InFlightCount() == 0 && busySlots.empty());
      if (destList.Pending()) {
        // Listed without the request lock: the listing may take long.
        pipe.ReqCond().UnLock();
        (void)destList.ServeOne(fs);
        pipe.ReqCond().Lock();
        continue;
      }
      if (ctx.engine->dstDigests.Pending()) {
        // The verify command on two disks: a destination digest while the reader digests the
        // source.
        pipe.ReqCond().UnLock();
        (void)ctx.engine->dstDigests.ServeOne(fs);
        pipe.ReqCond().Lock();
        continue;
      }
      if (verifier != nullptr && verifier->SliceReady()) {
        // Nothing to write: check a few of the files already on the disk, then look again.
        // Busy meanwhile, as for a batch: on one disk the reader waits for these reads.
        pipe.SetWriterIdle(false);
        pipe.ReqCond().UnLock();
        verifier->ReadSlice(levels[0].handle);
        pipe.ReqCond().Lock();
        continue;
      }
      if (verifier != nullptr && verifier->Pending() && verifier->WorthReadingWhenIdle()) {
        // Nothing to write: check the files written so far. Busy meanwhile, so that on one
        // disk the reader waits for the re-reads too.
        pipe.SetWriterIdle(false);
        pipe.ReqCond().UnLock();
        FlushVerify(WriteVerifier::FlushMode::kPlain);
        pipe.ReqCond().Lock();
        continue;
      }
      if (!pipe.WaitStep(ReqPipeline::kWaitStepMs)) return nullptr;
    }
    current = pipe.TakeWriterRequest();
    // On one disk the reader waits for the whole batch: write it out before asking again.
    drain = pipe.SameDisk() && pipe.WriterQueueCount() == 0;
  }
  if (!Check(current)) {
    current = nullptr;  // never touched again: the run is aborted and the lists are dropped
    return nullptr;
  }
  return current;
}

// --- the thread ------------------------------------------------------------------------------

void Writer::Run() {
  // The per-source values (I/O size, threshold, ACL and link switches) are taken with each
  // REQ_NEWSRC: the reader rewrites them in the plan before it sends that request.
  writeSize = kMiB;
  int depth = std::max(1, plan->req.maxOvlNum);
  ioQueue = fs->MakeIoQueue(static_cast<uint32_t>(depth) * 2);
  syncIo = fs->MakeIoQueue(0);
  slots.assign(static_cast<size_t>(depth), WriteSlot());
  freeSlots.clear();
  busySlots.clear();
  for (int i = depth - 1; i >= 0; --i) freeSlots.push_back(i);

  bool ready = true;
  if (!linksReady) {
    ReportAt("Can't alloc memory(hardlink)", {}, kErrFatal | kErrNoSysText);
    ready = false;
  }
  if (!dstDirStatSv.Reserve(kStatSvCommit, kStatSvLimit)) {
    ReportAt("Can't alloc memory(dstDirStatSv)", {}, kErrFatal | kErrNoSysText);
    ready = false;
  } else if (!dstDirExtBuf.Reserve(kExtBufCommit, RunReserveLimits(plan->req).writerExt)) {
    ReportAt("Can't alloc memory(dstDirExtBuf)", {}, kErrFatal | kErrNoSysText);
    ready = false;
  }
  dstPath = plan->dst.path;
  levels.clear();
  levels.emplace_back();
  levels[0].pathLen = dstPath.size();
  OpenRoot();
  if ((plan->req.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) != 0 && !plan->listing &&
      plan->req.mode != CopyMode::Verify && ready) {
    verifier = std::make_unique<WriteVerifier>(ctx);
    // Init reports its own fatal error.
    if (!verifier->Init()) ready = false;
  }

  if (!plan->listing && plan->req.mode != CopyMode::Verify && ctx.threads != nullptr) {
    writeback = std::make_unique<WritebackFlush>(fs, ctx.threads, plan->dst.path);
    if (verifier != nullptr) verifier->SetWriteback(writeback.get());
  }

  // The engine enabled destination listings for this writer before it started; a writer
  // that could not set up never enters the loop and withdraws them below.
  bool atEnd = false;
  while (ready && !atEnd && !Aborted()) {
    ReqHeader* req = RecvRequest();
    if (req == nullptr) break;
    if (ctx.speed != nullptr) ctx.speed->SpeedWait();
    Dispatch(req, &atEnd);
  }
  // Every written file is checked before the writer ends, so before the reader's last
  // deletions of a move.
  if (verifier != nullptr && !Aborted()) FlushVerify(WriteVerifier::FlushMode::kFinal);
  verifier.reset();
  writeback.reset();

  ctx.engine->destList.DisableServer();
  ctx.engine->dstDigests.DisableServer();
  ReqPipeline& pipe = *ctx.pipeline;
  {
    WaitCondLock guard(pipe.ReqCond());
    if (Aborted()) {
      // Nothing more will be written: let nobody wait for these requests.
      pipe.DropAll();
      current = heldNext = nullptr;
    } else {
      ReleaseFinished(pipe);
    }
    pipe.SetWriterIdle(true);
    pipe.Notify();
  }
  levels.clear();
  dstDirStatSv.Release();
  dstDirExtBuf.Release();
  links.Clear();
  ioQueue.reset();
  syncIo.reset();
}

void Writer::Dispatch(ReqHeader* req, bool* atEnd) {
  switch (req->cmd) {
    case REQ_EOF: *atEnd = true; return;
    case REQ_ROOTDIR: MakeParentDirs(); return;
    case REQ_NEWSRC: {
      NewSrcPayload payload;
      if (req->payloadSize >= sizeof(payload))
        std::memcpy(&payload, req->Payload(), sizeof(payload));
      srcIndex = payload.srcIndex;
      TakeSourceParams();
      if (srcIndex >= 0 && static_cast<size_t>(srcIndex) < plan->sources.size()) {
        srcBase = SourceBase(plan->sources[static_cast<size_t>(srcIndex)]);
      }
      dstFilter.Reset(&ctx.engine->filters, srcIndex, plan->dst.path.size());
      return;
    }
    case REQ_FILE:
    case REQ_FILE_EXT:
    case REQ_RECOPY:
    case REQ_HARDLINK: WriteFileEntry(req); return;
    case REQ_STREAM:
      // No Linux volume has named streams, so the reader never sends one.
      NotBuilt("Named stream copying");
      return;
    case REQ_CASE_RENAME: CaseRename(req); return;
    case REQ_MKDIR:
    case REQ_INTODIR: EnterDir(req); return;
    case REQ_DELETE:
      if (TestDeleteOnClose()) {
        DeleteTestDir(req);
      } else {
        DeleteEntry(req);
      }
      return;
    case REQ_DIR_END: LeaveDir(); return;
    case REQ_DATA:
    case REQ_DATA_ERR:
    case REQ_ACL:
    case REQ_EA:
    case REQ_FILE_END:
      // What is left of a file that failed: its data is no longer wanted.
      return;
    default: ReportAt("Illegal Request (internal error)", {}, kErrFatal | kErrNoSysText); return;
  }
}

// --- the tree --------------------------------------------------------------------------------

void Writer::TakeSourceParams() {
  // Safe to read: the reader prepared this source before sending REQ_NEWSRC, and prepares the
  // next one only once everything sent has been written.
  writeSize =
      plan->writeSize > 0 ? std::min(plan->writeSize, kMaxWriteSize) : static_cast<int64_t>(kMiB);
  minSize = plan->dst.minSize;
  aclCopy = plan->aclCopy;
  if ((plan->req.flags & CF_ACL) != 0 && !aclCopy && (plan->srcVol.flags & VOL_ACLS) != 0 &&
      (plan->dst.vol.flags & VOL_ACLS) == 0) {
    // The source has them, the destination cannot keep them: /acl would drop them silently.
    SayExtraUnsupported(SysErr());
  }
  linkDest = (plan->req.flags & CF_LINKDEST) != 0 && (plan->srcVol.flags & VOL_HARDLINKS) != 0 &&
             (plan->dst.vol.flags & VOL_HARDLINKS) != 0;
}

void Writer::OpenRoot() {
  DirLevel& root = levels[0];
  if (root.handle.IsOpen()) return;
  SysErr err;
  // The destination as the user named it: links on the way to it, and it itself, are followed.
  if (!fs->OpenDir(DirHandle::Cwd(), plan->dst.path, true, &root.handle, &err)) {
    root.missing = err;
  }
}

void Writer::MakeParentDirs() {
  DirLevel& root = levels[0];
  if (root.handle.IsOpen() || plan->req.mode == CopyMode::Exist) return;
  const std::string& path = plan->dst.path;
  bool real = RealPass();
  DirHandle cur;
  SysErr err;
  if (!fs->OpenDir(DirHandle::Cwd(), "/", true, &cur, &err)) return;
  bool making = false;  // a component was missing: everything below it is made too
  size_t pos = 1;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string_view part(path.data() + pos, slash - pos);
    pos = slash + 1;
    if (part.empty()) continue;
    DirHandle next;
    if (!making && fs->OpenDir(cur, part, true, &next, &err)) {
      cur = std::move(next);
      continue;
    }
    if (!making && err.cls != ErrClass::kNotFound) return;  // failures are left to later steps
    making = true;
    Count(Total::writeDirs, 1);
    // A missing parent of the destination has no source entry, so no time to show.
    ctx.engine->ListLine(std::string_view(path.data(), slash), LK_DIR);
    if (!real) continue;
    // Failures here are not reported: the requests below the destination report their own.
    // No source gives these a mode: they get the one the user's own mkdir would.
    if (!fs->MakeUserDir(cur, part, &err) && err.cls != ErrClass::kAlreadyExists) return;
    if (!fs->OpenDir(cur, part, false, &next, &err)) return;
    cur = std::move(next);
  }
  if (real) {
    root.handle = std::move(cur);
    root.missing = SysErr();
  }
}

bool Writer::EnterDir(ReqHeader* req) {
  const FileEntry& e = *req->Entry();
  const bool isMkdir = req->cmd == REQ_MKDIR;
  const bool isReparse = e.IsReparse() && (plan->req.flags & CF_FOLLOW_REPARSE) == 0;

  DirLevel level;
  level.statOffset = dstDirStatSv.Used();
  size_t entryBytes = static_cast<size_t>(e.copySize);
  if (entryBytes < sizeof(FileEntry) || !MakeRoom(&dstDirStatSv, entryBytes, kStatSvCommit)) {
    ReportAt("Can't alloc memory(dstDirStatSv)", {}, kErrFatal | kErrNoSysText);
    return false;
  }
  std::memcpy(dstDirStatSv.UsedEnd(), &e, entryBytes);
  dstDirStatSv.AddUsed(entryBytes);

  level.extOffset = dstDirExtBuf.Used();
  size_t extra = req->data != nullptr && req->readSize > 0 ? static_cast<size_t>(req->readSize) : 0;
  if (extra > 0) {
    if (!MakeRoom(&dstDirExtBuf, extra, kExtBufCommit)) {
      ReportAt("Can't alloc memory(dstDirExtBuf)", {}, kErrFatal | kErrNoSysText);
      return false;
    }
    std::memcpy(dstDirExtBuf.UsedEnd(), req->data, extra);
    dstDirExtBuf.AddUsed(extra);
  }

  DirLevel& parent = levels.back();
  std::string name = DupName(e.Name(), e.dupNo);
  dstPath.resize(parent.pathLen);
  dstPath += name;

  if (RealPass()) {
    SysErr err;
    bool ok = true;
    if (!parent.handle.IsOpen()) {
      // The parent is missing: so is this directory, and its children say so in turn.
      level.missing = parent.missing;
      if (isMkdir) {
        Count(Total::wErrDirs, 1);
        Report("CreateDirectory", 0, level.missing);
      }
      ok = false;
    } else if (isMkdir) {
      bool made = fs->MakeDir(parent.handle, name, &err);
      if (!made && err.cls != ErrClass::kAlreadyExists) made = ReplaceLinkByDir(parent, name, &err);
      if (made) {
        level.madeHere = true;
        Count(Total::writeDirs, 1);
        ListDirMade(e);
      } else if (err.cls != ErrClass::kAlreadyExists) {
        // Something other than a directory there (ENOTDIR) is never entered.
        Count(Total::wErrDirs, 1);
        Report("CreateDirectory", 0, err);
        level.missing = err;
        ok = false;
      }
    }
    if (ok && !fs->OpenDir(parent.handle, name, false, &level.handle, &err)) {
      // A directory that went away since the reader saw it is made again.
      SysErr makeErr;
      if (!isMkdir && err.cls == ErrClass::kNotFound &&
          fs->MakeDir(parent.handle, name, &makeErr) &&
          fs->OpenDir(parent.handle, name, false, &level.handle, &err)) {
        level.madeHere = true;
        Count(Total::writeDirs, 1);
        ListDirMade(e);
      } else {
        Count(Total::wErrDirs, 1);
        Report("CreateDirectory", 0, err);
        level.missing = err;
      }
    }
  } else if (isMkdir && plan->req.mode != CopyMode::Verify) {
    Count(Total::writeDirs, 1);
    ListDirMade(e);
  }

  dstPath += '/';
  level.pathLen = dstPath.size();
  levels.push_back(std::move(level));
  // A mount point (or a link, when one arrives as a directory) is not entered: it gets an
  // empty directory with its own metadata, and no children or REQ_DIR_END follow.
  if (isReparse) LeaveDir();
  return true;
}

bool Writer::ReplaceLinkByDir(const DirLevel& parent, const std::string& name, SysErr* err) {
  // Only a mirror removes what stands in the way; the copy commands never delete.
  if (plan->req.mode != CopyMode::Sync || ctx.deleter == nullptr) return false;
  EntryInfo info;
  if (!fs->StatAt(parent.handle, name, false, &info, nullptr) || info.kind != EntryKind::kSymlink) {
    return false;
  }
  // The link itself goes (never what it points to), counted and listed as any deletion;
  // otherwise the subtree would never be backed up again.
  info.name = name;
  std::string parentPath = dstPath.substr(0, parent.pathLen);
  if (!ctx.deleter->DeleteFileEntry(parent.handle, parentPath, DelEntry::Of(info))) return false;
  return fs->MakeDir(parent.handle, name, err);
}

void Writer::ListDirMade(const FileEntry& e) {
  if (plan->req.mode == CopyMode::Verify) return;
  // A mount point is copied as an empty plain directory, and is listed as one.
  ctx.engine->ListLine(dstPath, LK_DIR, e.mtime);
}

void Writer::LeaveDir() {
  if (levels.size() <= 1) {
    ReportAt("Illegal Request (internal error)", {}, kErrFatal | kErrNoSysText);
    return;
  }
  DirLevel& level = levels.back();
  const auto* e = reinterpret_cast<const FileEntry*>(dstDirStatSv.Base() + level.statOffset);
  dstPath.resize(level.pathLen - 1);  // the directory itself, for its error lines
  if (RealPass() && level.handle.IsOpen() && !Aborted()) {
    std::string_view ext(dstDirExtBuf.Base() + level.extOffset,
                         dstDirExtBuf.Used() - level.extOffset);
    size_t aclSize = e->aclSize > 0 ? static_cast<size_t>(e->aclSize) : 0;
    size_t eaSize = e->eaSize > 0 ? static_cast<size_t>(e->eaSize) : 0;
    // Sizes that do not match the data carried are taken as no extra data at all.
    if (aclSize + eaSize > ext.size()) aclSize = eaSize = 0;
    SetDirExtData(level, *e, ext.substr(0, aclSize), ext.substr(aclSize, eaSize));
  }
  // Move: the source directory may go once its copy stands (its contents report for
  // themselves); a listing only shows what would go.
  if (!Aborted()) ReportMove(e->entrySeq, !RealPass() || level.handle.IsOpen());
  level.handle.Reset();
  dstDirStatSv.SetUsed(level.statOffset);
  dstDirExtBuf.SetUsed(level.extOffset);
  levels.pop_back();
  dstPath.resize(levels.back().pathLen);
}

bool Writer::SetDirExtData(DirLevel& level, const FileEntry& entry, std::string_view acl,
                           std::string_view ea) {
  const uint64_t flags = plan->req.flags;
  const bool logErrors = (flags & CF_ACLERR_LOG) != 0;
  bool ok = true;
  SysErr err;
  bool withSecurity = aclCopy && !acl.empty();
  if (withSecurity && !fs->ApplyExtra(level.handle, ExtraKind::kSecurity, acl, &err)) {
    // Owners and ACLs the process may not set (EPERM as non-root) stay silent by default.
    if (!ExtraUnsupported(err) && logErrors) Report("BackupWrite(DIRACL)", 0, err);
    ok = false;
  }
  // Linux directories carry user and trusted attributes too; they would be lost otherwise.
  if ((flags & CF_ACL) != 0 && !ea.empty() &&
      !fs->ApplyExtra(level.handle, ExtraKind::kEa, ea, &err)) {
    if (!ExtraUnsupported(err) && logErrors) Report("BackupWrite(DIRACL)", 0, err);
    ok = false;
  }
  // The final mode and times come after the children, so that writing them was allowed and
  // did not move the times again.
  bool metaOk = fs->SetMode(level.handle, entry.mode & ModeMask(withSecurity), &err);
  FileTimes times;
  times.accessTime = entry.atime;
  times.writeTime = entry.mtime;
  times.accessTimeNs = entry.atimeNs;
  times.writeTimeNs = entry.mtimeNs;
  if (!fs->SetTimes(level.handle, times, metaOk ? &err : nullptr)) metaOk = false;
  if (!metaOk) {
    if (logErrors) {
      Count(Total::wErrDirs, 1);
      Report("SetDirExtData", 0, err);
    }
    ok = false;
  }
  return ok;
}

void Writer::CaseRename(ReqHeader* req) {
  const FileEntry& e = *req->Entry();
  DirLevel& level = levels.back();
  std::string name(e.Name());
  dstPath.resize(level.pathLen);
  dstPath += name;
  if (!RealPass() || !level.handle.IsOpen()) return;
  // Only case-insensitive destinations send this; the destination's spelling is found in its
  // directory, since renaming a name onto itself does nothing on Linux.
  std::vector<EntryInfo> entries;
  if (!fs->ListDir(level.handle, &entries, nullptr)) return;
  for (const EntryInfo& info : entries) {
    if (info.name == name || !NamesEqualIgnoringCase(info.name, name)) continue;
    SysErr err;
    if (!fs->RenameEntry(level.handle, info.name, level.handle, name, true, &err)) {
      Trace("CaseRename failed (%d)\n", err.code);
    }
    return;
  }
}

}  // namespace trx
