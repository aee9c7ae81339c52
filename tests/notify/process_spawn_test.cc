#include "notify/process_spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "notify/stop_signal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace trx {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs script with /bin/sh -c and waits for it to end.
void RunShell(const std::string& script, bool detached) {
  ProgramStart how;
  how.detached = detached;
  SysErr err;
  const int64_t pid = StartProgram({"/bin/sh", "-c", script}, how, &err);
  ASSERT_GT(pid, 0) << err.code;
  EXPECT_TRUE(test::WaitUntil([&] { return ProgramEnded(pid); }));
}

TEST(StartProgram, DetachedProgramHoldsNothingOfOursAndLeadsItsOwnSession) {
  test::TempDir dir;
  const std::string out = dir.Sub("out");
  // Read into a variable first: the shell redirects its own descriptors for "> out".
  RunShell(
      "x=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; echo $$;"
      " cut -d' ' -f6 /proc/$$/stat); echo \"$x\" > " +
          out,
      true);
  std::istringstream lines(ReadFile(out));
  std::string fd0, fd1, fd2, pid, session;
  lines >> fd0 >> fd1 >> fd2 >> pid >> session;
  EXPECT_EQ(fd0, "/dev/null");
  EXPECT_EQ(fd1, "/dev/null");
  EXPECT_EQ(fd2, "/dev/null");
  EXPECT_FALSE(pid.empty());
  EXPECT_EQ(session, pid);
}

TEST(StartProgram, ProgramStartsWithNoSignalHeldBackOrIgnored) {
  // What a run leaves in place when its finish action starts programs: stop signals held back,
  // SIGPIPE ignored.
  sigset_t held, old;
  sigemptyset(&held);
  sigaddset(&held, SIGINT);
  sigaddset(&held, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &held, &old), 0);
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);

  test::TempDir dir;
  const std::string out = dir.Sub("out");
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "waited");
    RunShell("grep -E '^Sig(Blk|Ign)' /proc/$$/status > " + out, detached);
    std::istringstream lines(ReadFile(out));
    std::string blkName, blk, ignName, ign;
    lines >> blkName >> blk >> ignName >> ign;
    EXPECT_EQ(blkName, "SigBlk:");
    EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u);
    EXPECT_EQ(ignName, "SigIgn:");
    EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  }
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(StartProgram, MissingProgramIsNotStarted) {
  SysErr err;
  EXPECT_EQ(StartProgram({"/nonexistent/trx-player", "x"}, ProgramStart{}, &err), -1);
  EXPECT_EQ(err.code, ENOENT);
  ProgramStart searched;
  searched.searchPath = true;
  EXPECT_EQ(StartProgram({"trx-no-such-program-here"}, searched, &err), -1);
  EXPECT_EQ(err.code, ENOENT);
  EXPECT_EQ(StartProgram({}, searched, &err), -1);
}

// Runs body in a forked child (it sends signals to its own process) and returns its exit code.
int InChild(int (*body)()) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(StopSignalWatch, AStopSignalEndsTheWaitAndIsTaken) {
  EXPECT_EQ(InChild([] {
              {
                StopSignalWatch watch;
                if (watch.Wait(20)) return 1;  // nothing arrived
                kill(getpid(), SIGTERM);
                if (!watch.Wait(60000)) return 2;
                if (!watch.Wait(60000) || !watch.Stopped()) return 3;
              }
              // Taken by the watch: with the mask back the process goes on.
              kill(getpid(), 0);
              return 0;
            }),
            0);
}

}  // namespace
}  // namespace trx
