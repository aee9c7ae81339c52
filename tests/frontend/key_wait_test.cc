#include "frontend/key_wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/wait_until.h"

namespace trx {
namespace {

// Exit codes of the child in the pty.
constexpr int kChildNoWait = 20;
constexpr int kChildTerminalNotRestored = 21;
constexpr int kChildSignalLost = 22;
constexpr int kChildWaited = 0;

// Reads from the pty master until needle shows up; false after the safety deadline.
bool ReadUntil(int masterFd, const std::string& needle) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + test::kSafetyDeadline;
  while (seen.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{masterFd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t got = read(masterFd, buf, sizeof(buf));
    if (got <= 0) return false;
    seen.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool SameLocalModes(const termios& a, const termios& b) {
  constexpr tcflag_t kModes = ICANON | ECHO;
  return (a.c_lflag & kModes) == (b.c_lflag & kModes) && a.c_cc[VMIN] == b.c_cc[VMIN];
}

// How the child in the pty sees the stop signals while it waits.
enum class ChildSignals { kDefault, kBlockedLikeTheLoop };

// Starts a child that leads a new session on a pty and waits for a key there.
pid_t StartWaitingChild(int* masterFd, ChildSignals signals) {
  const pid_t child = forkpty(masterFd, nullptr, nullptr, nullptr);
  if (child != 0) return child;
  sigset_t stopSet;
  sigemptyset(&stopSet);
  sigaddset(&stopSet, SIGTERM);
  signal(SIGTERM, SIG_DFL);
  sigprocmask(signals == ChildSignals::kBlockedLikeTheLoop ? SIG_BLOCK : SIG_UNBLOCK, &stopSet,
              nullptr);
  termios before{};
  tcgetattr(STDIN_FILENO, &before);
  if (!WaitForAnyKey()) _exit(kChildNoWait);
  termios after{};
  tcgetattr(STDIN_FILENO, &after);
  if (!SameLocalModes(before, after)) _exit(kChildTerminalNotRestored);
  if (signals == ChildSignals::kBlockedLikeTheLoop) {
    // A signal that ended the wait must still be there for the loop to read.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM) != 1) _exit(kChildSignalLost);
  }
  _exit(kChildWaited);
}

// The child's wait status; a child still running at the safety deadline (a wait that never
// ends) is killed, which the callers see as a failure.
int WaitStatus(pid_t child) {
  int status = 0;
  if (test::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) return status;
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  return status;
}

TEST(KeyWaitTest, WaitsForOneKeyOnItsOwnTerminalAndRestoresIt) {
  int masterFd = -1;
  const pid_t child = StartWaitingChild(&masterFd, ChildSignals::kDefault);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(ReadUntil(masterFd, "Hit Anykey..."));
  ASSERT_EQ(write(masterFd, "x", 1), 1);
  const int status = WaitStatus(child);
  close(masterFd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildWaited);
}

TEST(KeyWaitTest, SignalEndsTheWaitAndStaysPendingForTheLoop) {
  int masterFd = -1;
  const pid_t child = StartWaitingChild(&masterFd, ChildSignals::kBlockedLikeTheLoop);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(ReadUntil(masterFd, "Hit Anykey..."));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  const int status = WaitStatus(child);
  close(masterFd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kChildWaited);
}

TEST(KeyWaitTest, SignalWithDefaultActionRestoresTheTerminalBeforeItKills) {
  int masterFd = -1;
  const pid_t child = StartWaitingChild(&masterFd, ChildSignals::kDefault);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(ReadUntil(masterFd, "Hit Anykey..."));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  const int status = WaitStatus(child);
  // The pty keeps its settings after the child is gone; the master sees them.
  termios after{};
  ASSERT_EQ(tcgetattr(masterFd, &after), 0);
  close(masterFd);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
}

TEST(KeyWaitTest, NoWaitWithoutSessionOfItsOwn) {
  int masterFd = -1;
  int slaveFd = -1;
  ASSERT_EQ(openpty(&masterFd, &slaveFd, nullptr, nullptr, nullptr), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Terminals on both ends, but the session belongs to the test runner.
    dup2(slaveFd, STDIN_FILENO);
    dup2(slaveFd, STDOUT_FILENO);
    _exit(WaitForAnyKey() ? 1 : 0);
  }
  const int status = WaitStatus(child);
  close(slaveFd);
  close(masterFd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KeyWaitTest, NoWaitWhenOutputIsNotATerminal) {
  int masterFd = -1;
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = forkpty(&masterFd, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);  // output redirected, as in "trx > file"
    _exit(WaitForAnyKey() ? 1 : 0);
  }
  const int status = WaitStatus(child);
  close(pipeFds[0]);
  close(pipeFds[1]);
  close(masterFd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace trx
