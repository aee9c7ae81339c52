// The main thread's event queue: posted and sent messages, one periodic timer and
// the stop signals (SIGINT, SIGTERM, SIGHUP), all delivered on the thread that
// calls Run, one at a time.
#pragma once

#include <cstdint>
#include <memory>

namespace trx {

// One queued message. data is owned by whoever posted it; the handler frees
// it when the message says so.
struct LoopMessage {
  uint32_t id = 0;
  int64_t arg = 0;
  void* data = nullptr;
};

// Receives everything the loop delivers, always on the thread running Run.
class LoopHandler {
 public:
  virtual ~LoopHandler() = default;
  // Posted or sent messages, in order of posting.
  virtual void OnMessage(const LoopMessage& msg) = 0;
  // One tick per wake-up of the timer; ticks that piled up while the handler
  // was busy are merged into one.
  virtual void OnTimer(uint32_t timerId) = 0;
  // The first of SIGINT, SIGTERM and SIGHUP after EventLoop::CatchStopSignals
  // only. Before this call the three signals get their default action back, so
  // a second one ends the process.
  virtual void OnSignal(int signalNumber) = 0;
};

// Thread contract: Post, Send and Quit may be called from any thread; Init, Run,
// SetTimer and KillTimer belong to the main thread. The main thread never waits
// for another thread inside the loop. Destroy the loop only after every thread
// that may call Send has ended.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the loop's descriptors on the thread that will run the loop. The
  // stop signals keep their default action until CatchStopSignals: whatever
  // the process waits for before then, a stop signal ends it.
  // Returns false when a descriptor could not be made (the loop cannot run).
  [[nodiscard]] bool Init();

  // From now on SIGINT, SIGTERM and SIGHUP go to the loop: blocks them in the
  // calling thread, the one that did Init. Call it before any other thread
  // starts, so that every thread inherits the blocked signals and only the
  // loop sees them. The destructor, on the same thread, gives that thread its
  // old mask back. Returns false when the signals could not be blocked or Init
  // was not done; a second call does nothing.
  bool CatchStopSignals();

  // Queues a message; messages are handled in order of posting. A message posted
  // after the loop has ended is kept and handled only by a later Run.
  void Post(const LoopMessage& msg);

  // Queues a message and waits until the loop has handled it. Called on the loop
  // thread while Run is active, handles it at once. Returns false when the loop
  // has ended (or ends while waiting), or when called on the thread that did
  // Init outside Run: the message was not handled.
  [[nodiscard]] bool Send(const LoopMessage& msg);

  // (Re)arms the periodic timer with this id and period; the loop has one timer,
  // so a new id replaces the old one. A period of 0 stops it.
  void SetTimer(uint32_t timerId, uint32_t periodMs);
  // Stops the timer when timerId is the armed one; no tick of it arrives later.
  void KillTimer(uint32_t timerId);

  // Delivers messages, ticks and the first caught signal to handler until a Quit is
  // handled. Returns the quit code, or -1 when Init was not done or waiting
  // failed. Every Send still waiting when Run returns is answered with false.
  int Run(LoopHandler* handler);

  // Ends Run with code after the messages posted before it.
  void Quit(int code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace trx
