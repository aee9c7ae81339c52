#include "frontend/process_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace trx {
namespace {

constexpr int kIoprioIdle = 3 << 13;
constexpr int kIoprioHigh = 2 << 13;

int NiceOf(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

int IoprioOf(pid_t tid) { return static_cast<int>(syscall(SYS_ioprio_get, 1, tid)); }

// Runs body in a forked child (these checks change process-wide state) and
// returns its exit code; body returns 0 when every check held, else the number
// of the first failed check.
int InChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(ProcessSetupTest, ClosedStandardDescriptorsAreFilledWithDevNull) {
  EXPECT_EQ(InChild([] {
              close(STDIN_FILENO);
              close(STDERR_FILENO);
              if (!FillStandardDescriptors()) return 1;
              char target[64] = {};
              for (int fd : {STDIN_FILENO, STDERR_FILENO}) {
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
                if (len < 0 || std::string(target, static_cast<size_t>(len)) != "/dev/null") {
                  return 2;
                }
              }
              // A file opened now can no longer become a standard descriptor.
              const int fd = open("/dev/zero", O_RDONLY | O_CLOEXEC);
              return fd > STDERR_FILENO ? 0 : 3;
            }),
            0);
}

TEST(ProcessSetupTest, WriteToClosedPipeFailsInsteadOfKilling) {
  EXPECT_EQ(InChild([] {
              IgnoreWriteSignals();
              int fds[2];
              if (pipe(fds) != 0) return 1;
              close(fds[0]);
              const ssize_t put = write(fds[1], "x", 1);
              return put < 0 && errno == EPIPE ? 0 : 2;
            }),
            0);
}

TEST(ProcessSetupTest, OpenFileLimitRaisedToHardLimit) {
  EXPECT_EQ(InChild([] {
              rlimit limit{};
              getrlimit(RLIMIT_NOFILE, &limit);
              if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 64) return 0;
              limit.rlim_cur = 64;
              if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
              if (RaiseOpenFileLimit() != limit.rlim_max) return 2;
              getrlimit(RLIMIT_NOFILE, &limit);
              return limit.rlim_cur == limit.rlim_max ? 0 : 3;
            }),
            0);
}

TEST(ProcessSetupTest, SettingValuesMapToClasses) {
  EXPECT_EQ(PriorityClassFromSetting(1), PriorityClass::kIdle);
  EXPECT_EQ(PriorityClassFromSetting(2), PriorityClass::kNormal);
  EXPECT_EQ(PriorityClassFromSetting(3), PriorityClass::kHigh);
  EXPECT_EQ(PriorityClassFromSetting(-1), PriorityClass::kNormal);
  EXPECT_EQ(PriorityClassFromSetting(4), PriorityClass::kNormal);
}

// A second thread that reports its id and then waits for steps of the main thread.
class Helper {
 public:
  Helper() : thread([this] { Loop(); }) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [this] { return tid != 0; });
  }
  ~Helper() {
    Do(nullptr);
    thread.join();
  }
  // Runs task on the helper thread and waits for it; nullptr ends the helper.
  void Do(std::function<void()> task) {
    std::unique_lock<std::mutex> guard(lock);
    pending = std::move(task);
    hasTask = true;
    changed.notify_all();
    changed.wait(guard, [this] { return !hasTask; });
  }
  pid_t Tid() const { return tid; }

 private:
  void Loop() {
    std::unique_lock<std::mutex> guard(lock);
    tid = gettid();
    changed.notify_all();
    for (;;) {
      changed.wait(guard, [this] { return hasTask; });
      const bool stop = !pending;
      if (pending) pending();
      hasTask = false;
      changed.notify_all();
      if (stop) return;
    }
  }

  std::mutex lock;
  std::condition_variable changed;
  pid_t tid = 0;
  bool hasTask = false;
  std::function<void()> pending;
  std::thread thread;
};

TEST(ProcessSetupTest, ClassChangeReachesEveryThreadButLeavesBackgroundOnesAlone) {
  EXPECT_EQ(InChild([] {
              const pid_t self = gettid();
              Helper worker;
              Helper background;
              background.Do([] { BeginThreadBackground(); });

              // Idle: every thread nice 19 and idle I/O.
              if (SetPriorityClass(1, false) != PriorityClass::kIdle) return 1;
              if (NiceOf(worker.Tid()) != 19 || IoprioOf(worker.Tid()) != kIoprioIdle) return 2;
              if (NiceOf(self) != 19 || IoprioOf(self) != kIoprioIdle) return 3;

              // High (raising needs privilege, so only checked when it is there).
              if (SetPriorityClass(3, false) != PriorityClass::kHigh) return 4;
              if (IoprioOf(worker.Tid()) != kIoprioHigh) return 5;
              if (geteuid() == 0 && (NiceOf(worker.Tid()) != -5 || NiceOf(self) != -5)) return 6;
              // The background thread kept its own values.
              if (NiceOf(background.Tid()) != 19 || IoprioOf(background.Tid()) != kIoprioIdle) {
                return 7;
              }
              // Ending background mode takes the current class's values.
              bool ended = false;
              background.Do([&] { ended = EndThreadBackground(); });
              if (!ended || IoprioOf(background.Tid()) != kIoprioHigh) return 8;
              if (geteuid() == 0 && NiceOf(background.Tid()) != -5) return 9;

              // Normal with low I/O: idle I/O for all, the calling thread in background.
              if (SetPriorityClass(-1, true) != PriorityClass::kNormal || !CurrentLowIo()) {
                return 10;
              }
              if (IoprioOf(worker.Tid()) != kIoprioIdle) return 11;
              if (geteuid() == 0 && NiceOf(worker.Tid()) != 0) return 12;
              if (NiceOf(self) != 19) return 13;
              if (BeginThreadBackground()) return 14;  // already in background mode
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace trx
