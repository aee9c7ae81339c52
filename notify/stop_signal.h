// Waits of the main thread after a run (a finish-action command it waits for, the power
// countdown) that a stop signal (SIGINT, SIGTERM, SIGHUP) ends early.
#pragma once

#include <memory>

namespace trx {

class StopSignalWatch {
 public:
  // Holds the stop signals back in the calling thread for the watch's life, so that they end a
  // Wait instead of taking their action.
  StopSignalWatch();
  // Gives the thread its signal mask back.
  ~StopSignalWatch();
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  // Waits up to ms milliseconds. true when a stop signal arrived meanwhile (or had arrived
  // before): it is taken, and every later Wait returns true at once.
  bool Wait(int ms);
  bool Stopped() const { return stopped; }

 private:
  struct SavedMask;
  std::unique_ptr<SavedMask> saved;
  bool stopped = false;
};

}  // namespace trx
