// The main thread's event queue on one epoll set: an eventfd wakes it for queued
// messages, a timerfd carries the periodic timer and a signalfd the stop signals.
#include "frontend/event_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include "foundation/mutex.h"
#include "foundation/unique_fd.h"

namespace trx {
namespace {

// What an epoll event belongs to.
enum EventSource : uint32_t { kWakeSource = 1, kTimerSource, kSignalSource };

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// Reads the 8-byte counter of an eventfd or timerfd; 0 when nothing is pending.
uint64_t ReadCounter(int fd) {
  uint64_t count = 0;
  ssize_t got = -1;
  do {
    got = read(fd, &count, sizeof(count));
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof(count)) ? count : 0;
}

bool AddToEpoll(int epollFd, int fd, EventSource source) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u32 = source;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

struct EventLoop::Impl {
  // The wait of one Send, on the sender's stack; read and written under the loop's lock.
  struct SendWait {
    bool done = false;
    bool handled = false;
  };
  struct Entry {
    LoopMessage msg;
    SendWait* wait;  // nullptr for a posted message
    bool quit;
    int quitCode;
  };

  UniqueFd epollFd;
  UniqueFd wakeFd;
  UniqueFd timerFd;
  UniqueFd signalFd;
  bool initialized = false;
  bool signalsCaught = false;  // init thread only
  bool signalSeen = false;     // loop thread only
  sigset_t savedMask;          // the init thread's mask before CatchStopSignals
  std::atomic<uint32_t> timerId{0};

  Mutex lock;
  std::condition_variable sendDone;
  std::deque<Entry> queue GUARDED_BY(lock);
  bool running GUARDED_BY(lock) = false;
  bool ended GUARDED_BY(lock) = false;
  std::thread::id loopThread GUARDED_BY(lock);
  std::thread::id initThread;  // the thread that will run the loop
  LoopHandler* handler GUARDED_BY(lock) = nullptr;

  void Wake() {
    const uint64_t one = 1;
    ssize_t put = -1;
    do {
      put = write(wakeFd.Get(), &one, sizeof(one));
    } while (put < 0 && errno == EINTR);
    // EAGAIN means the counter is already huge: the loop is awake anyway.
  }

  void Push(const Entry& entry) {
    {
      MutexLock guard(lock);
      queue.push_back(entry);
    }
    Wake();
  }

  // Answers every Send still queued with false; plain posts stay queued.
  void FailWaitingSenders() REQUIRES(lock) {
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->wait == nullptr) {
        ++it;
        continue;
      }
      it->wait->done = true;
      it->wait->handled = false;
      it = queue.erase(it);
    }
  }

  // Handles the messages queued when the batch began, so a handler that keeps
  // posting cannot starve the timer and the signals. Returns true on a quit.
  bool HandleQueued(LoopHandler* target, int* quitCode) {
    size_t count = 0;
    {
      MutexLock guard(lock);
      count = queue.size();
    }
    for (size_t i = 0; i < count; ++i) {
      Entry entry;
      {
        MutexLock guard(lock);
        if (queue.empty()) return false;
        entry = queue.front();
        queue.pop_front();
      }
      if (entry.quit) {
        *quitCode = entry.quitCode;
        return true;
      }
      target->OnMessage(entry.msg);
      if (entry.wait != nullptr) {
        {
          MutexLock guard(lock);
          entry.wait->done = true;
          entry.wait->handled = true;
        }
        sendDone.notify_all();
      }
    }
    return false;
  }

  // The first stop signal goes to the handler; from then on the three signals
  // take their default action in this thread, so a second one ends the process.
  void HandleSignal(LoopHandler* target) {
    signalfd_siginfo info{};
    ssize_t got = -1;
    do {
      got = read(signalFd.Get(), &info, sizeof(info));
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof(info)) || signalSeen) return;
    signalSeen = true;
    epoll_ctl(epollFd.Get(), EPOLL_CTL_DEL, signalFd.Get(), nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (int sig : kStopSignals) sigaction(sig, &defaultAction, nullptr);
    const sigset_t set = StopSignalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    target->OnSignal(static_cast<int>(info.ssi_signo));
  }
};

EventLoop::EventLoop() : impl(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() {
  bool restoreMask = false;
  {
    MutexLock guard(impl->lock);
    impl->ended = true;
    impl->FailWaitingSenders();
    restoreMask =
        impl->signalsCaught && !impl->signalSeen && impl->initThread == std::this_thread::get_id();
  }
  impl->sendDone.notify_all();
  // Without the loop nobody reads the signals any more: the thread gets its old
  // mask back, and a signal still pending takes its ordinary course.
  if (restoreMask) pthread_sigmask(SIG_SETMASK, &impl->savedMask, nullptr);
}

bool EventLoop::Init() {
  if (impl->initialized) return true;
  const sigset_t set = StopSignalSet();
  // The descriptor reads only signals that are blocked: until CatchStopSignals
  // they take their default action.
  impl->epollFd.Reset(epoll_create1(EPOLL_CLOEXEC));
  impl->wakeFd.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl->timerFd.Reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  impl->signalFd.Reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  const int epollFd = impl->epollFd.Get();
  if (epollFd < 0 || impl->wakeFd.Get() < 0 || impl->timerFd.Get() < 0 ||
      impl->signalFd.Get() < 0 || !AddToEpoll(epollFd, impl->wakeFd.Get(), kWakeSource) ||
      !AddToEpoll(epollFd, impl->timerFd.Get(), kTimerSource) ||
      !AddToEpoll(epollFd, impl->signalFd.Get(), kSignalSource)) {
    return false;
  }
  MutexLock guard(impl->lock);
  impl->initThread = std::this_thread::get_id();
  impl->initialized = true;
  return true;
}

bool EventLoop::CatchStopSignals() {
  if (!impl->initialized || impl->initThread != std::this_thread::get_id()) return false;
  if (impl->signalsCaught) return true;
  const sigset_t set = StopSignalSet();
  if (pthread_sigmask(SIG_BLOCK, &set, &impl->savedMask) != 0) return false;
  impl->signalsCaught = true;
  return true;
}

void EventLoop::Post(const LoopMessage& msg) { impl->Push({msg, nullptr, false, 0}); }

bool EventLoop::Send(const LoopMessage& msg) {
  Impl::SendWait wait;
  {
    MutexLock guard(impl->lock);
    if (impl->running && impl->loopThread == std::this_thread::get_id()) {
      // Waiting here would wait for this very thread: handle it in place.
      LoopHandler* target = impl->handler;
      guard.Unlock();
      target->OnMessage(msg);
      return true;
    }
    // The loop's own thread outside Run would wait for itself.
    if (impl->ended || !impl->initialized || impl->initThread == std::this_thread::get_id()) {
      return false;
    }
    impl->queue.push_back({msg, &wait, false, 0});
  }
  impl->Wake();
  MutexLock guard(impl->lock);
  while (!wait.done) guard.Wait(impl->sendDone);
  return wait.handled;
}

void EventLoop::SetTimer(uint32_t timerId, uint32_t periodMs) {
  if (!impl->initialized) return;
  itimerspec period{};
  period.it_interval.tv_sec = periodMs / 1000;
  period.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1'000'000;
  period.it_value = period.it_interval;
  // Re-arming also clears expirations not yet read, so no stale tick follows.
  timerfd_settime(impl->timerFd.Get(), 0, &period, nullptr);
  impl->timerId.store(periodMs == 0 ? 0 : timerId, std::memory_order_relaxed);
}

void EventLoop::KillTimer(uint32_t timerId) {
  if (!impl->initialized || impl->timerId.load(std::memory_order_relaxed) != timerId) return;
  const itimerspec stop{};
  timerfd_settime(impl->timerFd.Get(), 0, &stop, nullptr);
  impl->timerId.store(0, std::memory_order_relaxed);
}

int EventLoop::Run(LoopHandler* handler) {
  if (!impl->initialized || handler == nullptr) return -1;
  {
    MutexLock guard(impl->lock);
    impl->running = true;
    impl->ended = false;
    impl->loopThread = std::this_thread::get_id();
    impl->handler = handler;
  }
  int code = -1;
  bool quit = false;
  while (!quit) {
    epoll_event events[4];
    const int ready = epoll_wait(impl->epollFd.Get(), events, 4, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool wake = false;
    bool timer = false;
    bool signalled = false;
    for (int i = 0; i < ready; ++i) {
      wake |= events[i].data.u32 == kWakeSource;
      timer |= events[i].data.u32 == kTimerSource;
      signalled |= events[i].data.u32 == kSignalSource;
    }
    // Queued messages go first and a tick last, as a window's message queue
    // hands out its timer only when nothing else waits.
    if (wake) {
      ReadCounter(impl->wakeFd.Get());
      quit = impl->HandleQueued(handler, &code);
    }
    if (signalled && !quit) impl->HandleSignal(handler);
    if (timer && !quit) {
      // The count of expirations is dropped: one tick per wake-up.
      const uint32_t id = impl->timerId.load(std::memory_order_relaxed);
      if (ReadCounter(impl->timerFd.Get()) > 0 && id != 0) handler->OnTimer(id);
    }
  }
  {
    MutexLock guard(impl->lock);
    impl->running = false;
    impl->ended = true;
    impl->handler = nullptr;
    impl->FailWaitingSenders();
  }
  impl->sendDone.notify_all();
  return code;
}

void EventLoop::Quit(int code) { impl->Push({LoopMessage{}, nullptr, true, code}); }

}  // namespace trx
