// The key wait: one byte from the terminal in raw mode.
#include "frontend/key_wait.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/sys_file.h"

namespace trx {
namespace {

constexpr int kWaitStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t gCaughtSignal = 0;

void NoteSignal(int sig) { gCaughtSignal = sig; }

// Catches the stop signals for the length of the wait and restores the caller's
// handlers and mask afterwards. The signals are blocked except inside ppoll, so
// one can only arrive where the wait is ready to end.
class StopSignalCatcher {
 public:
  StopSignalCatcher() {
    gCaughtSignal = 0;
    sigset_t stopSet;
    sigemptyset(&stopSet);
    for (int sig : kWaitStopSignals) sigaddset(&stopSet, sig);
    pthread_sigmask(SIG_BLOCK, &stopSet, &savedMask);
    waitMask = savedMask;
    for (int sig : kWaitStopSignals) sigdelset(&waitMask, sig);
    struct sigaction note {};
    note.sa_handler = NoteSignal;
    sigemptyset(&note.sa_mask);
    note.sa_flags = 0;  // no SA_RESTART: the signal must end ppoll
    for (size_t i = 0; i < kCount; ++i) sigaction(kWaitStopSignals[i], &note, &savedActions[i]);
  }
  ~StopSignalCatcher() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kWaitStopSignals[i], &savedActions[i], nullptr);
    // Raised while still blocked: it stays pending and takes its ordinary course
    // once the caller's mask is back (the event loop reads it, or it ends the process).
    if (gCaughtSignal != 0) raise(gCaughtSignal);
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  }
  StopSignalCatcher(const StopSignalCatcher&) = delete;
  StopSignalCatcher& operator=(const StopSignalCatcher&) = delete;

  const sigset_t* WaitMask() const { return &waitMask; }

 private:
  static constexpr size_t kCount = sizeof(kWaitStopSignals) / sizeof(kWaitStopSignals[0]);
  sigset_t savedMask;
  sigset_t waitMask;
  struct sigaction savedActions[kCount];
};

// Switches the terminal on fd 0 to raw mode and back.
class RawTerminal {
 public:
  RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (!active) return;
    while (tcsetattr(STDIN_FILENO, TCSANOW, &saved) != 0 && errno == EINTR) {
    }
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool Active() const { return active; }

 private:
  termios saved{};
  bool active = false;
};

}  // namespace

bool KeyWaitWanted() {
  return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1 && getsid(0) == getpid();
}

bool WaitForAnyKey() {
  if (!KeyWaitWanted()) return false;
  // The catcher is made first so that it is undone last: the terminal is back
  // in its own mode before a caught signal is raised again.
  StopSignalCatcher catcher;
  RawTerminal terminal;
  if (!terminal.Active()) return false;
  WriteAll(STDERR_FILENO, kHitAnyKeyText);  // a console that cannot be written is no error here
  pollfd input{STDIN_FILENO, POLLIN, 0};
  while (gCaughtSignal == 0) {
    const int ready = ppoll(&input, 1, nullptr, catcher.WaitMask());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((input.revents & POLLIN) == 0) break;  // hang-up or error: nothing to wait for
    char key = 0;
    size_t got = 0;
    ReadSome(STDIN_FILENO, &key, 1, &got);
    break;
  }
  return true;
}

}  // namespace trx
