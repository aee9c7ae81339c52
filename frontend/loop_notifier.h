// Carries the engine's notifications to the controller through the main
// thread's event loop: EndNotify is posted; ConfirmNotify and ListNotify are
// sent, and the engine thread waits until the controller has handled them.
#pragma once

#include "engine/engine.h"
#include "frontend/event_loop.h"

namespace trx {

class LoopNotifier : public RunNotifier {
 public:
  explicit LoopNotifier(EventLoop* eventLoop) : loop(eventLoop) {}

  // The loop message carries the notification kind as its argument and the
  // ErrConfirm (or nullptr) as its data.
  void PostNotify(uint32_t msg, NotifyKind kind) override {
    loop->Post({msg, static_cast<int64_t>(kind), nullptr});
  }
  bool SendNotify(uint32_t msg, NotifyKind kind, ErrConfirm* confirm) override {
    return loop->Send({msg, static_cast<int64_t>(kind), confirm});
  }

 private:
  EventLoop* loop;
};

}  // namespace trx
