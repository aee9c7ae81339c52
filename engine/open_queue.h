// The open-ahead queue: the reader queues the files it is going to read, and up to 20 open
// workers open them in parallel while the reader goes on walking, so that small files do not
// each wait for their open.
//
// Records (OpenDat) live in a fixed pool of maxOpenFiles records: a free list and a pending
// list. Each queued record points at its path in opBuf (directory part, then the name, then a
// NUL), which grows in 64 KiB steps up to maxOpenFiles x 64 KiB and is emptied whenever every
// record is free again.
//
// Thread contract: the open lock (the lock of OpenCond()) guards the pool, the lists and
// opBuf. QueueOpen and WaitOpens are called by the reader; WorkerLoop is the body of each open
// worker; WaitIdle and StopWorkers by CloseWorkThreads. The opener runs on the worker threads
// without the open lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/file_entry.h"
#include "engine/run_control.h"
#include "engine/thread_control.h"
#include "foundation/page_buf.h"
#include "foundation/recycle_list.h"
#include "foundation/wait_cond.h"

namespace trx {

// One queued open.
struct OpenDat {
  const char* path = nullptr;  // into opBuf: directory part (dirLen bytes), name, NUL
  FileEntry* entry = nullptr;  // the entry to open; the opener fills its handles and error
  int32_t dirLen = 0;
  int32_t nameLen = 0;
};

// Opens one queued file (supplied by the reader).
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // Opens the file of job on an open worker (or on the thread in WaitOpens), without any
  // engine lock held. job.path and
  // job.entry stay valid until it returns; nobody else touches the entry meanwhile.
  virtual void OpenQueued(const OpenDat& job) = 0;
};

class OpenQueue : public WorkerQueue {
 public:
  static constexpr int kMaxOpenWorkers = 20;
  static constexpr size_t kOpBufStep = 64 * 1024;
  static constexpr size_t kStreamReserve = 592;  // room kept per entry for its stream names
  static constexpr uint32_t kWaitStepMs = 250;
  static constexpr int kWaitsAfterAbort = 10;

  // control must outlive the queue.
  explicit OpenQueue(RunControl& control);
  ~OpenQueue() override;
  OpenQueue(const OpenQueue&) = delete;
  OpenQueue& operator=(const OpenQueue&) = delete;

  // Makes maxOpenFiles records and reserves opBuf; the workers will call opener. Returns
  // false after the fatal error "Can't alloc memory(opBuf)" (or "(OpenDat)").
  // REQUIRES: no worker running.
  [[nodiscard]] bool Init(int32_t maxOpenFiles, bool streamCopy, FileOpener* opener);
  // Frees the pool and opBuf. REQUIRES: no worker running.
  void Release();

  // The open condition; its lock is the open lock.
  WaitCond& OpenCond() RETURN_CAPABILITY(openCond) { return openCond; }

  // Queues the open of entry in the directory dirPath (its bytes up to and including the
  // last "/"), waking the workers. Waits in 250 ms steps while no record is free.
  // Returns false when the run is aborted, the workers have been told to stop, or opBuf is
  // full (the fatal error "Can't alloc memory(opBuf)" is then reported).
  [[nodiscard]] bool QueueOpen(std::string_view dirPath, FileEntry* entry) EXCLUDES(openCond);

  // Waits in 250 ms steps until every queued open is done, doing the opens no worker has
  // taken yet itself. Returns true when all are done; false when the run is aborted (after at
  // most 10 further waits for opens under way).
  bool WaitOpens() EXCLUDES(openCond);
  // Waits in 250 ms steps until done is set (by the opener, at the end of one queued open),
  // doing opens no worker has taken yet itself meanwhile. Returns false when the run is
  // aborted (after at most 10 further waits).
  bool WaitOpen(const std::atomic<bool>& done) EXCLUDES(openCond);

  // The body of an open worker: takes the oldest pending record, opens it through the opener
  // without the lock, returns the record to the free list; until told to stop or aborted.
  void WorkerLoop();

  // WorkerQueue: waits (100 ms steps) until no open is pending or under way, or aborted.
  void WaitIdle() override;
  // Clears the run switch and wakes the workers.
  void StopWorkers() override;

  // Wakes every thread waiting on the open condition (after the abort flag is set), so that
  // it re-checks the flag now rather than at the end of its step. Takes the open lock.
  void WakeAll();

  // Counts for traces and tests (take the open lock).
  int PendingCount();
  int FreeCount();
  size_t OpBufUsed();

 private:
  // Whether every record is free.
  bool AllFree() const REQUIRES(openCond) { return pool.Count(Pool::kFreeList) == pool.Capacity(); }
  // Does the oldest open no worker has taken yet on the calling thread (the open lock held, and
  // released meanwhile). False when there is none or the run is stopping.
  bool OpenOneHere() REQUIRES(openCond);
  // One wait of a thread other than the workers (the reader, or the closing thread) for opens
  // to finish; finished opens wake these waiters only. The open lock is held exactly once.
  void WaitForWorkers(uint32_t ms) REQUIRES(openCond);

  using Pool = TRecycleListEx<OpenDat>;

  RunControl& control;
  FileOpener* opener = nullptr;
  WaitCond openCond;
  Pool pool;  // free list: kFreeList; pending: kUsedList; taken by a worker: none
  PageBuf opBuf GUARDED_BY(openCond);
  bool streamCopy = false;
  // The reader waits for one particular open: every finished open wakes it.
  bool ownerWaitsOne GUARDED_BY(openCond) = false;
  std::atomic<bool> workersRun{false};
};

// Starts count open workers (at most kMaxOpenWorkers) on threads, each running
// queue.WorkerLoop(). Returns false with *err when a thread could not be started (the ones
// started stay registered in threads).
[[nodiscard]] bool StartOpenWorkers(RunThreads& threads, OpenQueue& queue, int count,
                                    uint32_t volFlags, SysErr* err);

}  // namespace trx
