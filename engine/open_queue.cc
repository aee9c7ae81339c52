#include "engine/open_queue.h"

#include <algorithm>
#include <cstring>

namespace trx {
namespace {

constexpr uint32_t kIdleStepMs = 100;
constexpr size_t kOpBufPerFile = 65536;

}  // namespace

OpenQueue::OpenQueue(RunControl& runControl) : control(runControl) {}

OpenQueue::~OpenQueue() { Release(); }

// Init and Release run while no worker does, which the analysis cannot see.
bool OpenQueue::Init(int32_t maxOpenFiles, bool copyStreams,
                     FileOpener* fileOpener) NO_THREAD_SAFETY_ANALYSIS {
  Release();
  int32_t records = std::max<int32_t>(maxOpenFiles, 1);
  if (!pool.Init(records)) {
    control.ReportFatal("Can't alloc memory(OpenDat)");
    return false;
  }
  size_t limit = std::max(static_cast<size_t>(records) * kOpBufPerFile, kOpBufStep);
  if (!opBuf.Reserve(kOpBufStep, limit)) {
    (void)pool.Init(0);
    control.ReportFatal("Can't alloc memory(opBuf)");
    return false;
  }
  opener = fileOpener;
  streamCopy = copyStreams;
  workersRun.store(true, std::memory_order_relaxed);
  openCond.Init();
  return true;
}

void OpenQueue::Release() NO_THREAD_SAFETY_ANALYSIS {
  (void)pool.Init(0);
  opBuf.Release();
  opener = nullptr;
  workersRun.store(false, std::memory_order_relaxed);
  openCond.UnInit();
}

bool OpenQueue::QueueOpen(std::string_view dirPath, FileEntry* entry) {
  std::string_view name = entry->Name();
  size_t need =
      (dirPath.size() + name.size() + 1 + (streamCopy ? kStreamReserve : 0) + 7) & ~size_t{7};
  bool full = false;
  {
    WaitCondLock guard(openCond);
    OpenDat* rec = nullptr;
    for (;;) {
      if (control.IsAborted() || !workersRun.load(std::memory_order_relaxed)) {
        if (rec != nullptr) (void)pool.PutFree(rec);
        return false;
      }
      if (rec == nullptr) rec = pool.TakeFree();
      if (rec == nullptr) {
        WaitForWorkers(kWaitStepMs);
        continue;
      }
      // Paths are needed only while their records are queued or being opened.
      bool othersFree = pool.Count(Pool::kFreeList) == pool.Capacity() - 1;
      if (othersFree) opBuf.SetUsed(0);
      size_t room = opBuf.Committed() - opBuf.Used();
      if (room < need) {
        size_t grow = (need - room + kOpBufStep - 1) / kOpBufStep * kOpBufStep;
        if (!opBuf.Commit(grow)) {
          if (othersFree) {
            // Even an empty opBuf cannot take this path: nothing to wait for.
            (void)pool.PutFree(rec);
            full = true;
            break;
          }
          // At the limit while opens are under way: their paths free the room soon.
          WaitForWorkers(kWaitStepMs);
          continue;
        }
      }
      char* at = opBuf.UsedEnd();
      std::memcpy(at, dirPath.data(), dirPath.size());
      std::memcpy(at + dirPath.size(), name.data(), name.size());
      at[dirPath.size() + name.size()] = '\0';
      opBuf.AddUsed(need);
      rec->path = at;
      rec->entry = entry;
      rec->dirLen = static_cast<int32_t>(dirPath.size());
      rec->nameLen = static_cast<int32_t>(name.size());
      (void)pool.PutUsed(rec);
      // One job wants one worker: waking all twenty for every file costs more than the opens.
      // The oldest pending job is left to WaitOpens, which the reader reaches soon after
      // queueing a directory's files: a directory with one file then needs no hand-over.
      if (pool.Count(Pool::kUsedList) > 1) openCond.NotifyOne();
      return true;
    }
  }
  // Reported without the open lock: the report may wait for the controller.
  if (full) control.ReportFatal("Can't alloc memory(opBuf)");
  return false;
}

bool OpenQueue::WaitOpens() {
  WaitCondLock guard(openCond);
  int waitsAfterAbort = 0;
  while (!AllFree()) {
    if (control.IsAborted() && ++waitsAfterAbort > kWaitsAfterAbort) return false;
    // An open no worker has taken yet is done here rather than waited for: the caller would
    // only sleep meanwhile, and handing a small file's open to a worker and back costs more
    // than the open itself.
    if (OpenOneHere()) continue;
    WaitForWorkers(kWaitStepMs);
  }
  opBuf.SetUsed(0);
  return !control.IsAborted();
}

bool OpenQueue::WaitOpen(const std::atomic<bool>& done) {
  WaitCondLock guard(openCond);
  int waitsAfterAbort = 0;
  // The opener sets done before it takes the open lock to give its record back, and the wake
  // comes under that lock: checked under the lock, no wake is missed.
  while (!done.load(std::memory_order_acquire)) {
    if (control.IsAborted() && ++waitsAfterAbort > kWaitsAfterAbort) return false;
    if (OpenOneHere()) continue;
    ownerWaitsOne = true;
    WaitForWorkers(kWaitStepMs);
    ownerWaitsOne = false;
  }
  return !control.IsAborted();
}

bool OpenQueue::OpenOneHere() {
  if (control.IsAborted() || !workersRun.load(std::memory_order_relaxed) || opener == nullptr) {
    return false;
  }
  OpenDat* job = pool.TakeUsed();
  if (job == nullptr) return false;
  openCond.UnLock();
  opener->OpenQueued(*job);
  openCond.Lock();
  (void)pool.PutFree(job);
  return true;
}

void OpenQueue::WorkerLoop() {
  for (;;) {
    OpenDat* job = nullptr;
    {
      WaitCondLock guard(openCond);
      for (;;) {
        if (control.IsAborted() || !workersRun.load(std::memory_order_relaxed)) return;
        job = pool.TakeUsed();
        if (job != nullptr) break;
        openCond.Wait(kWaitStepMs);
      }
    }
    if (opener != nullptr) opener->OpenQueued(*job);
    WaitCondLock guard(openCond);
    (void)pool.PutFree(job);
    // Finished opens matter only to the reader (or the closing thread), never to idle workers,
    // and only once it can go on: a record is free, or all are (but the one it holds aside).
    int freeNow = pool.Count(Pool::kFreeList);
    if (ownerWaitsOne || freeNow == 1 || freeNow >= pool.Capacity() - 1) {
      openCond.Notify(WaitSet::kOwner);
    }
  }
}

void OpenQueue::WaitIdle() {
  WaitCondLock guard(openCond);
  while (!AllFree() && !control.IsAborted()) WaitForWorkers(kIdleStepMs);
}

void OpenQueue::WaitForWorkers(uint32_t ms) {
  // A job QueueOpen left for the reader is a worker's now that the caller waits anyway.
  if (pool.Count(Pool::kUsedList) > 0) openCond.NotifyOne();
  openCond.Wait(ms, WaitSet::kOwner);
}

void OpenQueue::StopWorkers() {
  WaitCondLock guard(openCond);
  workersRun.store(false, std::memory_order_relaxed);
  openCond.Notify();
  openCond.Notify(WaitSet::kOwner);
}

void OpenQueue::WakeAll() {
  WaitCondLock guard(openCond);
  openCond.Notify();
  openCond.Notify(WaitSet::kOwner);
}

int OpenQueue::PendingCount() {
  WaitCondLock guard(openCond);
  return pool.Count(Pool::kUsedList);
}

int OpenQueue::FreeCount() {
  WaitCondLock guard(openCond);
  return pool.Count(Pool::kFreeList);
}

size_t OpenQueue::OpBufUsed() {
  WaitCondLock guard(openCond);
  return opBuf.Used();
}

bool StartOpenWorkers(RunThreads& threads, OpenQueue& queue, int count, uint32_t volFlags,
                      SysErr* err) {
  int n = std::clamp(count, 1, OpenQueue::kMaxOpenWorkers);
  for (int i = 0; i < n; ++i) {
    if (!threads.Start(
            ThreadRole::kOpenWorker, volFlags, [&queue] { queue.WorkerLoop(); }, err)) {
      return false;
    }
  }
  return true;
}

}  // namespace trx
