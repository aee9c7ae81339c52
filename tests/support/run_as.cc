// Child processes for tests: posix_spawnp with an explicit argv and piped output.
#include "tests/support/run_as.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// The child gets this process's environment unchanged, because it is passed straight to
// posix_spawn.
extern char** environ;

namespace trx::test {

namespace {
std::string FindTool(const std::string& name);
}  // namespace

// The program is resolved with FindTool and started by full path with posix_spawn, so an empty
// argv or a program that is not found gives -1 before anything is spawned.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  std::string program = FindTool(argv[0]);
  if (program.empty()) return -1;
  std::vector<char*> args;
  // These pointers borrow from the strings in argv, which outlive the spawn call; posix_spawn's
  // signature needs the const_cast.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps both original pipe ends out of the child, which only gets the dup2 copies on
  // fds 1 and 2; the read loop below depends on this to see end of file.
  if (output != nullptr && pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Standard input reads from /dev/null, so a child that reads input gets end of file at once
  // instead of waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    // The parent's write end must be closed, even when the spawn failed; otherwise read never
    // returns 0 and the loop below blocks.
    close(pipeFds[1]);
    if (rc == 0) {
      char buf[4096];
      // The pipe is drained before waitpid, so a child that writes more than the pipe buffer holds
      // cannot block while the parent waits for it; EINTR is retried, and end of file or another
      // error stops the loop.
      for (;;) {
        ssize_t n = read(pipeFds[0], buf, sizeof buf);
        if (n > 0) {
          output->append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
    }
    close(pipeFds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> AsNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"setpriv",
                                  "--reuid=" + std::to_string(kNobodyId),
                                  "--regid=" + std::to_string(kNobodyId),
                                  "--clear-groups",
                                  "--inh-caps=-all",
                                  "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool CanRunAsNobody() {
  // The function-local static runs the probe once per process; when the process is not root, the
  // && stops before setpriv is spawned.
  static const bool can = geteuid() == 0 && RunCommand(AsNobody({"true"})) == 0;
  return can;
}

namespace {

// The full path of a program: PATH, then the sbin directories (where mkfs and losetup live,
// which a non-login PATH may lack). Empty when not found.
std::string FindTool(const std::string& name) {
  // A name containing '/' is returned as given, without an existence check.
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  dirs += ":/usr/sbin:/sbin";
  size_t start = 0;
  // Using <= lets the last segment after the final ':' be checked; empty segments are skipped, so
  // "/a::/b" tries only "/a" and "/b".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

}  // namespace

bool HaveTool(const std::string& name) { return !FindTool(name).empty(); }

}  // namespace trx::test

#include <grp.h>

namespace trx::test {

int RunInChildAsNobody(int (*body)(void* ctx), void* ctx) {
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    // Groups and gid are dropped before uid, because after setresuid the process no longer has the
    // privilege to change them; a process that is not root runs body unchanged.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
         setresuid(kNobodyId, kNobodyId, kNobodyId) != 0)) {
      _exit(126);
    }
    // _exit skips the atexit handlers and static destructors copied from the test process; only
    // the low seven bits of body's result are kept.
    _exit(body(ctx) & 0x7f);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  // A child that did not exit normally, for example one killed by a signal, gives 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 127;
}

}  // namespace trx::test
