// Asynchronous data I/O: an io_uring ring per engine thread, and the synchronous pread/pwrite
// path used where io_uring is refused or switched off. Both continue short transfers and retry
// EINTR and EAGAIN, so the engine only ever sees whole transfers, end of file or real errors.
#include <liburing.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "engine/file_sys_posix.h"
#include "engine/file_sys_posix_detail.h"

namespace trx {

using posix_detail::HandleFd;

namespace {

// Resubmissions of one transfer after EINTR or EAGAIN before the error is reported.
constexpr uint32_t kMaxRetries = 1000;
// user_data of cancel requests; slot addresses are aligned, so never 1.
constexpr uint64_t kCancelTag = 1;

bool PrepareSlot(const FileHandle& h, IoSlot* slot, bool isWrite, SysErr* err) {
  int fd = HandleFd(h, err);
  if (fd < 0) return false;
  if (slot->state == IoState::kPending) {  // started twice: the caller's buffer is in use
    SetSysErr(err, EBUSY);
    return false;
  }
  slot->done = 0;
  slot->err = SysErr{};
  slot->fileNative = fd;
  slot->isWrite = isWrite;
  slot->cancelled = false;
  slot->retries = 0;
  return true;
}

// A short read that brought what the caller needs: asking again would only meet the end of
// the file.
bool EnoughRead(const IoSlot& slot) {
  return !slot.isWrite && slot.enough != 0 && slot.done >= slot.enough;
}

// --- synchronous path --------------------------------------------------------------------------

class SyncIoQueue : public IoQueue {
 public:
  bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return Run(h, slot, false, err);
  }
  bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return Run(h, slot, true, err);
  }
  IoWait WaitIo(IoSlot*, int) override { return IoWait::kDone; }
  void CancelIo(const FileHandle&) override {}
  uint32_t InFlight() const override { return 0; }
  bool IsAsync() const override { return false; }
  IoQueueStats Stats() const override { return stats; }

 private:
  bool Run(const FileHandle& h, IoSlot* slot, bool isWrite, SysErr* err) {
    if (!PrepareSlot(h, slot, isWrite, err)) return false;
    int fd = static_cast<int>(slot->fileNative);
    auto* buf = static_cast<char*>(slot->buf);
    while (slot->done < slot->size) {
      size_t want = slot->size - slot->done;
      off_t at = slot->offset + slot->done;
      ssize_t n =
          isWrite ? pwrite(fd, buf + slot->done, want, at) : pread(fd, buf + slot->done, want, at);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && slot->retries++ < kMaxRetries) {
          sched_yield();
          continue;
        }
        slot->err = SysErrFromCode(errno);
        break;
      }
      if (n == 0) break;  // end of file (read) or a write the system stopped short
      slot->done += static_cast<uint32_t>(n);
      if (EnoughRead(*slot)) break;
      if (slot->done < slot->size) ++stats.continued;
    }
    slot->state = IoState::kDone;
    ++stats.started;
    stats.maxInFlight = 1;
    return true;
  }

  IoQueueStats stats;
};

// --- io_uring ----------------------------------------------------------------------------------

class UringIoQueue : public IoQueue {
 public:
  // Returns null when the system refuses a ring (ENOSYS, EPERM, io_uring_disabled, limits).
  static std::unique_ptr<UringIoQueue> Make(uint32_t depth) {
    auto queue = std::unique_ptr<UringIoQueue>(new UringIoQueue());
    // Room for every slot, its cancel request and a resubmission in the same round.
    unsigned entries = std::max<unsigned>(8, depth * 2 + 4);
    if (io_uring_queue_init(entries, &queue->ring, 0) != 0) return nullptr;
    queue->ringReady = true;
    return queue;
  }

  ~UringIoQueue() override {
    if (!ringReady) return;
    // Buffers of pending transfers belong to the kernel until reaped: cancel and reap them
    // all before the ring goes.
    std::vector<IoSlot*> all = pending;
    for (IoSlot* slot : all) RequestCancel(slot);
    for (IoSlot* slot : all) {
      while (WaitIo(slot, 250) == IoWait::kTimeout) {
      }
    }
    io_uring_queue_exit(&ring);
  }

  bool StartRead(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return Start(h, slot, false, err);
  }
  bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
    return Start(h, slot, true, err);
  }

  IoWait WaitIo(IoSlot* slot, int timeoutMs) override {
    if (slot->state != IoState::kPending) return IoWait::kDone;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      DrainCompletions();
      if (slot->state != IoState::kPending) return IoWait::kDone;
      // Requests left in the submission ring by a refused submit go now.
      if (io_uring_sq_ready(&ring) > 0) io_uring_submit(&ring);
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return IoWait::kTimeout;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      struct __kernel_timespec ts {};
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      struct io_uring_cqe* cqe = nullptr;
      int r = io_uring_wait_cqe_timeout(&ring, &cqe, &ts);
      if (r == 0 && cqe != nullptr) Handle(cqe);
      // -ETIME and -EINTR: loop and look at the clock again.
    }
  }

  void CancelIo(const FileHandle& h) override {
    std::vector<IoSlot*> mine;
    for (IoSlot* slot : pending) {
      if (slot->fileNative == h.Native()) mine.push_back(slot);
    }
    for (IoSlot* slot : mine) RequestCancel(slot);
    for (IoSlot* slot : mine) {
      while (WaitIo(slot, 250) == IoWait::kTimeout) {
      }
    }
  }

  void GroupStarts(bool on) override { grouped = on; }
  uint32_t InFlight() const override { return static_cast<uint32_t>(pending.size()); }
  bool IsAsync() const override { return true; }
  IoQueueStats Stats() const override { return stats; }

 private:
  UringIoQueue() = default;

  bool Start(const FileHandle& h, IoSlot* slot, bool isWrite, SysErr* err) {
    if (!PrepareSlot(h, slot, isWrite, err)) return false;
    if (int e = Submit(slot); e != 0) {
      slot->state = IoState::kIdle;
      SetSysErr(err, e);
      return false;
    }
    slot->state = IoState::kPending;
    pending.push_back(slot);
    ++stats.started;
    stats.maxInFlight = std::max<uint32_t>(stats.maxInFlight, InFlight());
    return true;
  }

  struct io_uring_sqe* GetSqe() {
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    if (sqe != nullptr) return sqe;
    io_uring_submit(&ring);  // make room
    return io_uring_get_sqe(&ring);
  }

  // Queues the rest of slot's transfer. 0, or an errno value when no request could be queued.
  // Once queued the request counts as started even if the submit itself is refused: it stays
  // in the submission ring and goes with the next submit.
  int Submit(IoSlot* slot) {
    struct io_uring_sqe* sqe = GetSqe();
    if (sqe == nullptr) return EAGAIN;
    int fd = static_cast<int>(slot->fileNative);
    char* buf = static_cast<char*>(slot->buf) + slot->done;
    unsigned want = slot->size - slot->done;
    uint64_t at = static_cast<uint64_t>(slot->offset) + slot->done;
    if (slot->isWrite) {
      io_uring_prep_write(sqe, fd, buf, want, at);
    } else {
      io_uring_prep_read(sqe, fd, buf, want, at);
    }
    io_uring_sqe_set_data64(sqe, reinterpret_cast<uint64_t>(slot));
    if (!grouped || io_uring_sq_ready(&ring) >= kStartGroup) io_uring_submit(&ring);
    return 0;
  }

  void RequestCancel(IoSlot* slot) {
    if (slot->cancelled) return;
    slot->cancelled = true;
    struct io_uring_sqe* sqe = GetSqe();
    if (sqe == nullptr) return;  // the transfer then simply runs to its end
    io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(slot), 0);
    io_uring_sqe_set_data64(sqe, kCancelTag);
    io_uring_submit(&ring);
  }

  void DrainCompletions() {
    struct io_uring_cqe* cqe = nullptr;
    while (io_uring_peek_cqe(&ring, &cqe) == 0 && cqe != nullptr) Handle(cqe);
  }

  void Handle(struct io_uring_cqe* cqe) {
    uint64_t data = io_uring_cqe_get_data64(cqe);
    int res = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    if (data == kCancelTag) return;
    auto* slot = reinterpret_cast<IoSlot*>(data);
    if (res < 0) {
      int e = -res;
      if ((e == EINTR || e == EAGAIN) && !slot->cancelled && slot->retries++ < kMaxRetries &&
          Submit(slot) == 0) {
        return;
      }
      Complete(slot, e);
      return;
    }
    slot->done += static_cast<uint32_t>(res);
    if (slot->done >= slot->size || res == 0 || EnoughRead(*slot)) {
      Complete(slot, 0);  // whole, end of file, or a write stopped short
      return;
    }
    if (slot->cancelled) {
      Complete(slot, ECANCELED);
      return;
    }
    ++stats.continued;
    if (int e = Submit(slot); e != 0) Complete(slot, e);
  }

  void Complete(IoSlot* slot, int e) {
    slot->err = SysErrFromCode(e);
    slot->state = IoState::kDone;
    pending.erase(std::remove(pending.begin(), pending.end(), slot), pending.end());
  }

  struct io_uring ring {};
  bool ringReady = false;
  // Starts queue their requests and go by groups of kStartGroup (GroupStarts).
  static constexpr unsigned kStartGroup = 8;
  bool grouped = false;
  std::vector<IoSlot*> pending;  // started, not yet reported done, in start order
  IoQueueStats stats;
};

}  // namespace

std::unique_ptr<IoQueue> PosixFileSys::MakeIoQueue(uint32_t depth) {
  if (!fsOptions.noIoUring && depth > 0) {
    if (std::unique_ptr<UringIoQueue> ring = UringIoQueue::Make(depth)) return ring;
  }
  return std::make_unique<SyncIoQueue>();
}

}  // namespace trx
