#include "engine/writeback_flush.h"

#include <utility>

namespace trx {

WritebackFlush::WritebackFlush(FileSys* fileSys, RunThreads* runThreads, std::string rootPath)
    : fs(fileSys), threads(runThreads), root(std::move(rootPath)) {
  if (root.size() > 1 && root.back() == '/') root.pop_back();
}

WritebackFlush::~WritebackFlush() { Stop(); }

void WritebackFlush::Written(int64_t bytes) {
  sinceStep += bytes;
  if (sinceStep < kStepBytes) return;
  sinceStep = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (stop) return;
    due = true;
  }
  if (!started) {
    started = true;
    if (!threads->Start(ThreadRole::kFlush, 0, [this] { Loop(); })) {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
    }
    return;
  }
  wake.notify_one();
}

void WritebackFlush::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
  }
  wake.notify_one();
  if (started) threads->Join(ThreadRole::kFlush);
}

int64_t WritebackFlush::FlushCount() {
  std::lock_guard<std::mutex> guard(lock);
  return flushes;
}

void WritebackFlush::Loop() {
  DirHandle dir;
  SysErr err;
  // Opened here, not by the writer: a slow open of a network root keeps nobody waiting.
  if (!fs->OpenDir(DirHandle::Cwd(), root, true, &dir, &err)) return;
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(lock);
      wake.wait(guard, [this] { return due || stop; });
      if (stop) return;
      due = false;
      ++flushes;
    }
    // A failed flush loses nothing: the data is still cached and written back later as ever.
    begun.fetch_add(1, std::memory_order_acq_rel);
    (void)fs->SyncVolume(dir, nullptr);
    ended.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace trx
