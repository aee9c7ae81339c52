#include "frontend/event_loop.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace trx {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Forwards every event to a test's lambdas.
class LambdaHandler : public LoopHandler {
 public:
  std::function<void(const LoopMessage&)> onMessage = [](const LoopMessage&) {};
  std::function<void(uint32_t)> onTimer = [](uint32_t) {};
  std::function<void(int)> onSignal = [](int) {};

  void OnMessage(const LoopMessage& msg) override { onMessage(msg); }
  void OnTimer(uint32_t timerId) override { onTimer(timerId); }
  void OnSignal(int signalNumber) override { onSignal(signalNumber); }
};

TEST(EventLoopTest, MessagesArriveInOrderOfPostingFromEveryThread) {
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  constexpr int kPerPoster = 2000;
  std::vector<int64_t> fromMain;
  std::vector<int64_t> fromWorker;
  LambdaHandler handler;
  handler.onMessage = [&](const LoopMessage& msg) {
    (msg.id == 1 ? fromMain : fromWorker).push_back(msg.arg);
    // A message posted while handling goes behind everything already queued.
    if (msg.id == 1 && msg.arg == 0) loop.Post({1, kPerPoster, nullptr});
    if (fromMain.size() == kPerPoster + 1 && fromWorker.size() == kPerPoster) loop.Quit(7);
  };
  for (int i = 0; i < kPerPoster; ++i) loop.Post({1, i, nullptr});
  std::thread worker([&] {
    for (int i = 0; i < kPerPoster; ++i) loop.Post({2, i, nullptr});
  });
  EXPECT_EQ(loop.Run(&handler), 7);
  worker.join();
  ASSERT_EQ(fromMain.size(), kPerPoster + 1u);
  ASSERT_EQ(fromWorker.size(), static_cast<size_t>(kPerPoster));
  for (int i = 0; i <= kPerPoster; ++i) EXPECT_EQ(fromMain[i], i);
  for (int i = 0; i < kPerPoster; ++i) EXPECT_EQ(fromWorker[i], i);
}

TEST(EventLoopTest, QuitRunsAfterMessagesPostedBeforeIt) {
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  int handled = 0;
  LambdaHandler handler;
  handler.onMessage = [&](const LoopMessage&) { ++handled; };
  loop.Post({1, 0, nullptr});
  loop.Post({1, 1, nullptr});
  loop.Quit(3);
  loop.Post({1, 2, nullptr});
  EXPECT_EQ(loop.Run(&handler), 3);
  EXPECT_EQ(handled, 2);
}

TEST(EventLoopTest, SendWaitsUntilTheLoopHasHandledTheMessage) {
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  std::atomic<bool> handled{false};
  bool sendResult = false;
  bool handledWhenSendReturned = false;
  std::atomic<int> senderTid{0};
  LambdaHandler handler;
  handler.onMessage = [&](const LoopMessage& msg) {
    if (msg.id != 5) return;
    // Handled only once the sender sleeps: a Send that did not wait would have returned.
    EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadAsleep(senderTid); }));
    *static_cast<int*>(msg.data) = 42;
    handled = true;
    loop.Quit(0);
  };
  int payload = 0;
  std::thread sender([&] {
    senderTid = test::ThisThreadTid();
    sendResult = loop.Send({5, 0, &payload});
    handledWhenSendReturned = handled.load();
  });
  EXPECT_EQ(loop.Run(&handler), 0);
  sender.join();
  EXPECT_TRUE(sendResult);
  EXPECT_TRUE(handledWhenSendReturned);
  EXPECT_EQ(payload, 42);
}

TEST(EventLoopTest, SendOnTheLoopThreadIsHandledInPlace) {
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  std::vector<uint32_t> order;
  LambdaHandler handler;
  handler.onMessage = [&](const LoopMessage& msg) {
    order.push_back(msg.id);
    if (msg.id == 1) {
      EXPECT_TRUE(loop.Send({2, 0, nullptr}));
      order.push_back(3);
      loop.Quit(0);
    }
  };
  loop.Post({1, 0, nullptr});
  EXPECT_EQ(loop.Run(&handler), 0);
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
}

// A sender left waiting when the loop ends must be woken, not hang forever.
TEST(EventLoopTest, SendReturnsFalseWhenTheLoopEndsFirst) {
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  std::thread sender;
  std::atomic<int> sendResult{-1};
  std::atomic<bool> otherHandled{false};
  LambdaHandler handler;
  handler.onMessage = [&](const LoopMessage& msg) {
    if (msg.id == 9) {
      otherHandled = true;
      return;
    }
    // The quit is queued before the sender can queue its message.
    loop.Quit(0);
    sender = std::thread([&] { sendResult = loop.Send({9, 0, nullptr}) ? 1 : 0; });
  };
  loop.Post({1, 0, nullptr});
  EXPECT_EQ(loop.Run(&handler), 0);
  sender.join();
  EXPECT_EQ(sendResult.load(), 0);
  EXPECT_FALSE(otherHandled.load());
  EXPECT_FALSE(loop.Send({9, 0, nullptr})) << "a send after the end fails at once";
}

TEST(EventLoopTest, TimerTicksThatPiledUpMergeIntoOne) {
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  constexpr int kPeriodMs = 10;
  constexpr int kBusyMs = 100;
  std::vector<uint32_t> ids;
  const auto start = steady_clock::now();
  LambdaHandler handler;
  handler.onTimer = [&](uint32_t id) {
    ids.push_back(id);
    // Each tick keeps the loop busy for many periods.
    std::this_thread::sleep_for(milliseconds(kBusyMs));
    if (ids.size() == 3) loop.Quit(0);
  };
  loop.SetTimer(100, kPeriodMs);
  EXPECT_EQ(loop.Run(&handler), 0);
  const auto elapsedMs =
      std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
  EXPECT_EQ(ids, (std::vector<uint32_t>{100, 100, 100}));
  // Three busy ticks span about thirty periods; only three ticks arrived.
  EXPECT_GE(elapsedMs, 3 * kBusyMs);
}

TEST(EventLoopTest, KilledTimerDeliversNoFurtherTick) {
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  int ticks = 0;
  const int loopTid = test::ThisThreadTid();
  std::thread quitter;
  LambdaHandler handler;
  handler.onTimer = [&](uint32_t) {
    ++ticks;
    // Let expirations pile up (ten periods), then kill: none of them may still arrive.
    std::this_thread::sleep_for(milliseconds(50));
    loop.KillTimer(100);
    // Quits once the loop has gone back to its wait: a tick still due would come first.
    quitter = std::thread([&] {
      EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadAsleep(loopTid); }));
      loop.Quit(0);
    });
  };
  loop.SetTimer(100, 5);
  EXPECT_EQ(loop.Run(&handler), 0);
  quitter.join();
  EXPECT_EQ(ticks, 1);
}

TEST(EventLoopTest, SendFromTheLoopThreadOutsideRunFailsInsteadOfHanging) {
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  EXPECT_FALSE(loop.Send({1, 0, nullptr}));
}

TEST(EventLoopTest, RunWithoutInitFails) {
  EventLoop loop;
  LambdaHandler handler;
  EXPECT_EQ(loop.Run(&handler), -1);
  EXPECT_FALSE(loop.Send({1, 0, nullptr}));
}

// The first signal reaches OnSignal through the loop; the second one (of any of
// the three) then ends the process with its default action.
struct SignalCase {
  const char* name;
  int first;
  int second;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class EventLoopSignalTest : public ::testing::TestWithParam<SignalCase> {};

// Exit codes of the child when it survives.
constexpr int kChildInitFailed = 10;
constexpr int kChildWrongSignal = 11;
constexpr int kChildSurvivedSecond = 12;

TEST_P(EventLoopSignalTest, FirstSignalIsReadSecondOneKills) {
  const SignalCase c = GetParam();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EventLoop loop;
    if (!loop.Init() || !loop.CatchStopSignals()) _exit(kChildInitFailed);
    int seen = 0;
    LambdaHandler handler;
    handler.onSignal = [&](int sig) {
      seen = sig;
      loop.Quit(0);
    };
    // Sent from another thread of the process, as a terminal or kill(1) would.
    std::thread raiser([first = c.first] { kill(getpid(), first); });
    raiser.join();
    loop.Run(&handler);
    if (seen != c.first) _exit(kChildWrongSignal);
    raise(c.second);
    _exit(kChildSurvivedSecond);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), c.second);
}

// Until the loop catches them, whatever the process waits for, a stop signal ends it.
TEST(EventLoopTest, StopSignalsKeepTheirDefaultActionUntilCaught) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      EventLoop loop;
      if (!loop.Init()) _exit(kChildInitFailed);
      raise(sig);
      _exit(kChildSurvivedSecond);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, EventLoopSignalTest,
                         ::testing::Values(SignalCase{"IntThenInt", SIGINT, SIGINT},
                                           SignalCase{"TermThenTerm", SIGTERM, SIGTERM},
                                           SignalCase{"HupThenHup", SIGHUP, SIGHUP},
                                           SignalCase{"IntThenTerm", SIGINT, SIGTERM}),
                         [](const ::testing::TestParamInfo<SignalCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace trx
