// Early write-back of what the writer wrote through the cache. The kernel starts writing dirty
// pages only once they are old or many (tens of seconds, or a tenth of the memory), so a copy of
// many small files would otherwise leave the device idle while it runs and the whole data to the
// flush that ends a durable copy. Each time another kStepBytes have been written through the
// cache, a thread of its own flushes the destination's file system: the device writes while the
// next files are copied, and the writer never waits for it.
//
// Thread contract: Written and Stop are called by the writer thread only; the flushing thread is
// started through the run's threads on the first step and ends in Stop (or the destructor). A
// thread the system refuses only means no early flushes: the copy's own flush still makes it
// durable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/file_sys.h"
#include "engine/thread_control.h"

namespace trx {

class WritebackFlush {
 public:
  static constexpr int64_t kStepBytes = 64 * 1024 * 1024;

  // fs and threads must outlive the object; root is the destination directory whose file
  // system is flushed.
  WritebackFlush(FileSys* fs, RunThreads* threads, std::string root);
  ~WritebackFlush();
  WritebackFlush(const WritebackFlush&) = delete;
  WritebackFlush& operator=(const WritebackFlush&) = delete;

  // Counts bytes written through the cache; a step completed asks for a flush. A flush already
  // under way takes the new step along when it ends, so flushes never pile up.
  void Written(int64_t bytes);
  // Waits for a flush under way and ends the thread. Nothing is flushed for what came after the
  // last step: the flush that ends the copy (if any) is its caller's.
  void Stop();

  // For tests: flushes started so far.
  int64_t FlushCount();

  // Flushes begun and ended so far (any thread). Data written while Begun() was b is on the
  // disk once Ended() > b: the flush that began after it has ended.
  int64_t Begun() const { return begun.load(std::memory_order_acquire); }
  int64_t Ended() const { return ended.load(std::memory_order_acquire); }

 private:
  void Loop();

  FileSys* fs;
  RunThreads* threads;
  std::string root;
  int64_t sinceStep = 0;  // the writer's own count
  bool started = false;   // the writer's own: the thread was started
  std::mutex lock;
  std::condition_variable wake;
  bool due = false;     // guarded by lock
  bool stop = false;    // guarded by lock
  int64_t flushes = 0;  // guarded by lock
  std::atomic<int64_t> begun{0};
  std::atomic<int64_t> ended{0};
};

}  // namespace trx
