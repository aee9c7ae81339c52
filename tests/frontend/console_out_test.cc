// The number, size, time and rate formats of the summary, and the status line on a
// terminal and elsewhere.
#include "frontend/console_out.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace trx {
namespace {

TEST(ConsoleFormatsTest, CountsAndMiB) {
  EXPECT_EQ(FormatCount(0), "0");
  EXPECT_EQ(FormatCount(999), "999");
  EXPECT_EQ(FormatCount(1000), "1,000");
  EXPECT_EQ(FormatCount(1234567), "1,234,567");
  EXPECT_EQ(FormatCount(-1234), "-1,234");
  EXPECT_EQ(FormatMiB(1023), "0.0");
  EXPECT_EQ(FormatMiB(10485759), "10.0");
  EXPECT_EQ(FormatMiB(10485760), "10");
  EXPECT_EQ(FormatMiB(1073741824), "1,024");
}

TEST(ConsoleFormatsTest, DurationsAndRates) {
  EXPECT_EQ(FormatDuration(59999), "60.0 sec");
  EXPECT_EQ(FormatDuration(60000), "01:00");
  EXPECT_EQ(FormatDuration(3599999), "59:59");
  EXPECT_EQ(FormatDuration(3600000), "01:00:00");
  EXPECT_EQ(FormatRate(9.996), "10.00");
  EXPECT_EQ(FormatRate(9.5), "9.50");
  EXPECT_EQ(FormatRate(999.96), "1,000.0");
  EXPECT_EQ(FormatRate(12345.6), "12,346");
}

// What a child process wrote to standard output and standard error.
struct ConsoleCapture {
  std::string out;
  std::string err;
  int status = -1;
};

// Reads fd to its end; a terminal's master reports EIO once the other side has closed.
std::string ReadAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  return data;
}

// Runs the status-line sequence of a run that waits for its slot in a child (the
// terminal check is made once per process), standard output on a pipe and standard
// error on a raw terminal (onTerminal) or a pipe, with TERM set to term.
ConsoleCapture RunStatusSequence(bool onTerminal, const char* term) {
  ConsoleCapture result;
  int outPipe[2];
  int errPipe[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  if (pipe(outPipe) != 0) return result;
  if (onTerminal) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
    slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) return result;
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);  // the bytes as written, without the terminal's line-end mapping
    tcsetattr(slave, TCSANOW, &mode);
  } else if (pipe(errPipe) != 0) {
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(onTerminal ? slave : errPipe[1], 2);
    setenv("TERM", term, 1);
    SetOutputMode(kOutputConsole);
    ShowStatusLine("Waiting for other tarvonix...");
    ConsolePrint("header\r\n");
    ShowStatusLine("Waiting for other tarvonix...");
    ShowStatusLine("Waiting for other tarvonix...");
    WriteErrorLine("stopped");
    ShowStatusLine("");
    // A run's progress: redrawn in place, kept with a line end at the end.
    ShowProgressLine(" 42%");
    ShowProgressLine(" 50%");
    SettleStatusLine();
    SettleStatusLine();
    _exit(0);
  }
  close(outPipe[1]);
  if (onTerminal) {
    close(slave);
  } else {
    close(errPipe[1]);
  }
  result.out = ReadAll(outPipe[0]);
  result.err = ReadAll(onTerminal ? master : errPipe[0]);
  close(outPipe[0]);
  close(onTerminal ? master : errPipe[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

TEST(StatusLineTest, OnATerminalItStandsWithoutLineEndUntilTheNextWrite) {
  ConsoleCapture c = RunStatusSequence(true, "xterm");
  ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0);
  const std::string erase = "\x1b[1K\x1b[G";
  const std::string line = "Waiting for other tarvonix...";
  // Each later write first erases the shown line; the error line then stands alone.
  EXPECT_EQ(c.err, line + erase + line + erase + line + erase + "trx: stopped\n" + " 42%" + erase +
                       " 50%\n");
  EXPECT_EQ(c.out, "header\n");
}

TEST(StatusLineTest, ElsewhereItIsALineOfItsOwn) {
  const std::string line = "Waiting for other tarvonix...\n";
  for (bool onTerminal : {false, true}) {
    // A pipe, or a terminal that does not understand the erase sequence: no progress either.
    ConsoleCapture c = RunStatusSequence(onTerminal, onTerminal ? "dumb" : "xterm");
    ASSERT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0);
    EXPECT_EQ(c.err, line + line + line + "trx: stopped\n") << onTerminal;
    EXPECT_EQ(c.out, "header\n");
  }
}

}  // namespace
}  // namespace trx
