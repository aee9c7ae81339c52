/*
 * Runs the engine's life cycle for one run. StartRun refuses to start while parts of a previous
 * run remain, resets totals and clocks, allocates the listing buffer, builds the pipeline and the
 * stages that the mode and verify flags call for, then starts the threads behind a start gate.
 * StopThreads wakes, joins and releases everything in a fixed order. Suspend and resume shift the
 * start clocks by the paused time. GetStats reads the atomic counters into plain snapshots. EndRun
 * raises the abort flag before stopping, so every loop that checks it can leave.
 */
#include "engine/tarvonix.h"

#include "engine/deleter.h"
#include "engine/dst_digest.h"
#include "engine/move_list.h"
#include "engine/reader.h"
#include "engine/run_context.h"
#include "engine/run_reserve.h"
#include "engine/src_digest.h"
#include "engine/src_reread.h"
#include "engine/test_mode.h"
#include "engine/writer.h"

#include "foundation/path_array.h"
#include "foundation/tick.h"

namespace trx {

// Relaxed stores: the counters are independent, with no ordering among them.
void LiveTotals::Clear() {
  for (auto& counter : counters) counter.store(0, std::memory_order_relaxed);
}

// Each counter is loaded once into v, then copied out by name.
RunTotals LiveTotals::Snapshot() const {
  int64_t v[kRunTotalsCount];
  for (int i = 0; i < kRunTotalsCount; ++i) v[i] = counters[i].load(std::memory_order_relaxed);
  auto at = [&v](Total which) { return v[static_cast<int>(which)]; };
  RunTotals t;
  t.readDirs = at(Total::readDirs);
  t.readFiles = at(Total::readFiles);
  t.readAclFiles = at(Total::readAclFiles);
  t.readTrans = at(Total::readTrans);
  t.writeDirs = at(Total::writeDirs);
  t.writeFiles = at(Total::writeFiles);
  t.linkFiles = at(Total::linkFiles);
  t.writeStreams = at(Total::writeStreams);
  t.writeTrans = at(Total::writeTrans);
  t.verifyFiles = at(Total::verifyFiles);
  t.verifyTrans = at(Total::verifyTrans);
  t.delDirs = at(Total::delDirs);
  t.delFiles = at(Total::delFiles);
  t.delTrans = at(Total::delTrans);
  t.skipDirs = at(Total::skipDirs);
  t.skipFiles = at(Total::skipFiles);
  t.skipTrans = at(Total::skipTrans);
  t.filterSrcSkips = at(Total::filterSrcSkips);
  t.filterDelSkips = at(Total::filterDelSkips);
  t.filterDstSkips = at(Total::filterDstSkips);
  t.moveKeepFiles = at(Total::moveKeepFiles);
  t.rErrDirs = at(Total::rErrDirs);
  t.rErrFiles = at(Total::rErrFiles);
  t.rErrTrans = at(Total::rErrTrans);
  t.wErrDirs = at(Total::wErrDirs);
  t.wErrFiles = at(Total::wErrFiles);
  t.wErrTrans = at(Total::wErrTrans);
  t.dErrDirs = at(Total::dErrDirs);
  t.dErrFiles = at(Total::dErrFiles);
  t.dErrTrans = at(Total::dErrTrans);
  t.rStreamErrTrans = at(Total::rStreamErrTrans);
  t.rStreamErrFiles = at(Total::rStreamErrFiles);
  t.wStreamErrTrans = at(Total::wStreamErrTrans);
  t.wStreamErrFiles = at(Total::wStreamErrFiles);
  t.openRetries = at(Total::openRetries);
  t.errStops = at(Total::errStops);
  // The sums are formed from the copies, so they always agree with their parts.
  t.errFiles = t.rErrFiles + t.wErrFiles + t.dErrFiles;
  t.errDirs = t.rErrDirs + t.wErrDirs + t.dErrDirs;
  t.errTrans = t.rErrTrans + t.wErrTrans + t.dErrTrans;
  return t;
}

Tarvonix::Tarvonix(FileSys* fs, DriveTable* drives) : fileSys(fs), driveTable(drives) {}

Tarvonix::~Tarvonix() { EndRun(); }

bool Tarvonix::StartRun(RunStats* initial) {
  // Any leftover part of a previous run is an internal error naming which parts remain; a leftover
  // writer alone gives "(0/1/0)".
  if (reader != nullptr || testThread != nullptr || deleter != nullptr || writer != nullptr ||
      threads.RunningCount() != 0) {
    char text[64];
    snprintf(text, sizeof text, "Internal error(Start(%d/%d/%d))",
             reader != nullptr || deleter != nullptr ? 1 : 0, writer != nullptr ? 1 : 0,
             threads.RunningCount());
    Fatal(text);
    return false;
  }
  preTotal.Clear();
  total.Clear();
  // Delete has no estimate pass.
  bool estimate = (plan.req.flags & CF_ESTIMATE) != 0 && plan.req.mode != CopyMode::Delete;
  curTotal.store(estimate ? &preTotal : &total, std::memory_order_relaxed);
  estimating.store(estimate, std::memory_order_relaxed);
  walkDone.store(false, std::memory_order_relaxed);
  uint64_t now = Tick64();
  endTick.store(0, std::memory_order_relaxed);
  startTick.store(now, std::memory_order_relaxed);
  execStartTick.store(estimate ? 0 : now, std::memory_order_relaxed);
  // The initial stats are taken even when starting failed; EndRun then tears down whatever part
  // was built.
  bool started = StartListBuf() && StartThreads();
  if (initial != nullptr) GetStats(initial, false);
  if (!started) {
    EndRun();
    return false;
  }
  return true;
}

bool Tarvonix::StartListBuf() {
  // The buffer is needed only when a file log or a listing is requested.
  if ((plan.req.flags & (CF_FILELOG | CF_LISTING)) == 0) return true;
  if (!listBuf.Allocate()) {
    Fatal("Can't alloc memory(listBuf)");
    return false;
  }
  listAllocated.store(true, std::memory_order_relaxed);
  return true;
}

bool Tarvonix::StartThreads() {
  const RunRequest& r = plan.req;
  if (r.mode == CopyMode::Delete) return StartDeleteThreads();
  PipelineParams params;
  params.bufSize = r.bufSize;
  params.maxOvlNum = r.maxOvlNum;
  params.maxOvlSize = r.maxOvlSize;
  params.memAlign = plan.memAlign;
  params.bigCluster = plan.bigCluster;
  params.readSize = plan.readSize;
  params.listing = plan.listing;
  params.overlapped = plan.overlapped;
  // Set when card overlap is requested, or when neither volume is a card; a card destination
  // without CF_SDCARD_OVL leaves it false.
  params.splitForCards =
      (r.flags & CF_SDCARD_OVL) != 0 || ((plan.srcVol.flags | plan.dst.vol.flags) & VOL_CARD) == 0;
  params.autoSlowIo = (r.flags & CF_AUTOSLOW_IO) != 0;
  params.sameDisk = plan.alternate;
  // The source's digest is taken from the data on its way to the writer.
  const bool digestStage = !plan.listing && (r.verifyFlags & (VF_VERIFY | VF_HASH_ONLY)) != 0;
  params.digestStage = digestStage;
  // Init reports its own allocation failures.
  if (!pipeline.Init(params)) return false;
  RunContext context;
  context.engine = this;
  context.pipeline = &pipeline;
  context.openQueue = &openQueue;
  context.threads = &threads;
  context.control = &control;
  context.speed = &speed;
  // In Sync the deleter exists before the reader and writer are made, so they receive it through
  // the context.
  if (r.mode == CopyMode::Sync && !StartDeleter(&context)) return false;
  if (r.mode == CopyMode::Move) {
    moveList = std::make_unique<MoveList>(context);
    context.moveList = moveList.get();
    // Init reports its own allocation failure.
    if (!moveList->Init(static_cast<int64_t>(RunReserveLimits(r).moveList))) return false;
  }
  if (digestStage) {
    srcDigester = std::make_unique<SrcDigester>(context);
    if (!srcDigester->Init(DigestIdFromVerifyFlags(r.verifyFlags))) return false;
  }
  // Every written file is read back and concluded by the destination-digest thread; with
  // perfect verification the reader reads each one's source again while it waits on the ring.
  if (!plan.listing && r.mode != CopyMode::Verify &&
      (r.verifyFlags & (VF_VERIFY | VF_VERIFY_BOTH)) != 0) {
    const int algorithm = DigestIdFromVerifyFlags(r.verifyFlags);
    const size_t calcLimit = DstDigester::CalcListLimit(r.maxOvlNum, plan.readSize);
    if ((r.verifyFlags & VF_VERIFY_BOTH) != 0) {
      srcReReads = std::make_unique<SrcReReads>(context);
      context.srcReReads = srcReReads.get();
      // The list limit is at least 1 MiB: a maxDigestSize of 256 KiB gives 1 MiB, and 8 MiB stays
      // 8 MiB.
      const size_t listLimit =
          static_cast<size_t>(std::max<int64_t>(r.maxDigestSize, int64_t{1} << 20));
      // Init reports its own fatal errors.
      if (!srcReReads->Init(algorithm, listLimit, calcLimit,
                            plan.digestSize > 0 ? plan.digestSize : plan.readSize)) {
        return false;
      }
      // The hooks let the pipeline call ServeDigestWork while the reader waits on the ring.
      pipeline.SetHooks(srcReReads.get());
    }
    dstDigester = std::make_unique<DstDigester>(context);
    context.dstDigester = dstDigester.get();
    // Init reports its own fatal errors.
    if (!dstDigester->Init(algorithm, calcLimit,
                           plan.digestSize > 0 ? plan.digestSize : plan.readSize)) {
      return false;
    }
  }
  SysErr err;
  // TestWrite makes no reader and no open queue, so rd stays null and no reader thread starts.
  if (r.mode == CopyMode::TestWrite) {
    // The test thread generates (or reads back) what a reader would: it opens no sources.
    testThread = std::make_unique<TestThread>(context);
  } else {
    reader = std::make_unique<Reader>(context);
    if (!openQueue.Init(r.maxOpenFiles, plan.streamCopy, reader.get())) return false;
    // The run goes on with however many open workers could be made.
    (void)StartOpenWorkers(threads, openQueue, OpenQueue::kMaxOpenWorkers, plan.srcVol.flags, &err);
  }
  writer = std::make_unique<Writer>(context);
  Writer* w = writer.get();
  Reader* rd = reader.get();
  // The writer answers destination listings from its first request on; enabling it here,
  // before either thread runs, keeps a slow writer start from sending the reader's first
  // listing back to the reader. The writer disables it when it stops taking requests.
  destList.EnableServer();
  dstDigests.EnableServer();
  // Threads start in a fixed order: writer, source digest, destination digest, re-read digest,
  // test, reader. None runs before OpenStartGate, and any failure calls CancelStart. A failed
  // writer start also disables the listing servers enabled just above.
  if (!threads.Start(
          ThreadRole::kWriter, plan.dst.vol.flags, [w] { w->Run(); }, &err)) {
    destList.DisableServer();
    dstDigests.DisableServer();
    Fatal("CreateThread(writer)", {}, err);
    threads.CancelStart();
    return false;
  }
  // SrcDigester and SrcReReads both start with the kSrcDigest role and the source volume's flags.
  if (SrcDigester* sd = srcDigester.get();
      sd != nullptr && !threads.Start(
                           ThreadRole::kSrcDigest, plan.srcVol.flags, [sd] { sd->Run(); }, &err)) {
    Fatal("CreateThread(src_digest)", {}, err);
    threads.CancelStart();
    return false;
  }
  if (DstDigester* dd = dstDigester.get();
      dd != nullptr && !threads.Start(
                           ThreadRole::kDstDigest, plan.dst.vol.flags, [dd] { dd->Run(); }, &err)) {
    Fatal("CreateThread(dst_digest)", {}, err);
    threads.CancelStart();
    return false;
  }
  if (SrcReReads* sr = srcReReads.get();
      sr != nullptr &&
      !threads.Start(
          ThreadRole::kSrcDigest, plan.srcVol.flags, [sr] { sr->RunDigest(); }, &err)) {
    Fatal("CreateThread(src_digest)", {}, err);
    threads.CancelStart();
    return false;
  }
  if (TestThread* t = testThread.get();
      t != nullptr && !threads.Start(
                          ThreadRole::kTestGen, plan.dst.vol.flags, [t] { t->Run(); }, &err)) {
    Fatal("CreateThread(test)", {}, err);
    threads.CancelStart();
    return false;
  }
  if (rd != nullptr && !threads.Start(
                           ThreadRole::kReader, plan.srcVol.flags, [rd] { rd->Run(); }, &err)) {
    Fatal("CreateThread(reader)", {}, err);
    threads.CancelStart();
    return false;
  }
  threads.OpenStartGate();
  return true;
}

// The deleter is published in the context before Init, so later stages made from the same context
// can reach it.
bool Tarvonix::StartDeleter(RunContext* context) {
  deleter = std::make_unique<Deleter>(*context);
  context->deleter = deleter.get();
  // Init reports its own allocation failures.
  if (!deleter->Init()) return false;
  SysErr err;
  // The run goes on with however many delete workers could be made.
  (void)deleter->StartWorkers(Deleter::kMaxDeleteWorkers, plan.dst.vol.flags, &err);
  return true;
}

// Delete mode builds no pipeline: its context carries no pipeline or open queue, and the one
// deleter thread runs with the source volume's flags.
bool Tarvonix::StartDeleteThreads() {
  RunContext context;
  context.engine = this;
  context.threads = &threads;
  context.control = &control;
  context.speed = &speed;
  if (!StartDeleter(&context)) return false;
  Deleter* d = deleter.get();
  SysErr err;
  if (!threads.Start(
          ThreadRole::kDeleter, plan.srcVol.flags, [d] { d->Run(); }, &err)) {
    Fatal("CreateThread(deleter)", {}, err);
    threads.CancelStart();
    return false;
  }
  threads.OpenStartGate();
  return true;
}

// Waiters are woken and workers stopped before the join, so no thread stays blocked; owned objects
// are reset only after every thread has ended. Hooks are cleared before srcReReads is freed, and
// the pipeline is released last.
void Tarvonix::StopThreads() {
  pipeline.WakeAll();
  openQueue.StopWorkers();
  if (deleter != nullptr) deleter->StopWorkers();
  threads.JoinAll();
  if (deleter != nullptr) deleter->Release();
  deleter.reset();
  reader.reset();
  testThread.reset();
  writer.reset();
  testMode.store(false, std::memory_order_relaxed);
  testOptions.store(0, std::memory_order_relaxed);
  srcDigester.reset();
  pipeline.SetHooks(nullptr);
  dstDigester.reset();
  srcReReads.reset();
  moveList.reset();
  openQueue.Release();
  pipeline.Release();
}

// Without a reader, writer or deleter there is no run to suspend.
bool Tarvonix::SuspendRun() {
  if (reader == nullptr && writer == nullptr && deleter == nullptr) return false;
  return threads.SuspendRun();
}

bool Tarvonix::ResumeRun() {
  if ((reader == nullptr && writer == nullptr && deleter == nullptr) || !control.IsSuspended()) {
    return false;
  }
  // The paused time moves the start clocks forward, so elapsed time leaves it out: a start tick of
  // 1000 with 500 ms paused becomes 1500.
  uint64_t pausedMs = threads.ResumeRun();
  startTick.fetch_add(pausedMs, std::memory_order_relaxed);
  if (execStartTick.load(std::memory_order_relaxed) != 0) {
    execStartTick.fetch_add(pausedMs, std::memory_order_relaxed);
  }
  return true;
}

void Tarvonix::ReportFatal(std::string_view message) { Fatal(message); }

void Tarvonix::GetStats(RunStats* stats, bool withPath) const {
  stats->estimating = estimating.load(std::memory_order_relaxed) ? 1 : 0;
  stats->syncDelPass = syncDelPass.load(std::memory_order_relaxed) ? 1 : 0;
  stats->walkDone = walkDone.load(std::memory_order_relaxed) ? 1 : 0;
  stats->preTotal = preTotal.Snapshot();
  stats->total = total.Snapshot();
  uint64_t now = Tick64();
  uint64_t end = endTick.load(std::memory_order_relaxed);
  // After the run ends, now is clamped to endTick so the elapsed times stop growing; they are
  // reported as 32-bit milliseconds.
  if (end != 0 && end < now) now = end;
  uint64_t start = startTick.load(std::memory_order_relaxed);
  uint64_t execStart = execStartTick.load(std::memory_order_relaxed);
  stats->elapsedMs = start != 0 && now > start ? static_cast<uint32_t>(now - start) : 0;
  stats->execElapsedMs =
      execStart != 0 && now > execStart ? static_cast<uint32_t>(now - execStart) : 0;
  stats->sameDisk = sameDiskShown.load(std::memory_order_relaxed) ? 1 : 0;
  stats->errorPolicy = errorPolicy.load(std::memory_order_relaxed);
  stats->waitLv = waitLv.load(std::memory_order_relaxed);
  stats->errorText = &errorText;
  stats->listBuf = ListOutput();
  // No writer walks a destination yet, so there is no current path to show.
  if (withPath) stats->curDstPath.clear();
}

void Tarvonix::EndRun() {
  // The abort flag is raised before the stop so that every thread leaves its wait loop. The
  // destructor also calls EndRun, so it must cope with a run already stopped.
  aborted.store(1, std::memory_order_relaxed);
  StopThreads();
  listAllocated.store(false, std::memory_order_relaxed);
  listBuf.Free();
  estimating.store(false, std::memory_order_relaxed);
  syncDelPass.store(false, std::memory_order_relaxed);
  walkDone.store(false, std::memory_order_relaxed);
  startTick.store(0, std::memory_order_relaxed);
  execStartTick.store(0, std::memory_order_relaxed);
  plan.srcList.clear();
  plan.dstList.clear();
  plan.sources.clear();
  // The saved path case setting is restored only when a run was prepared.
  if (prepared) {
    SetPathCaseSensitive(savedCaseSense);
    prepared = false;
  }
}

}  // namespace trx
