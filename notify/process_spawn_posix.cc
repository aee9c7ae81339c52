/*
 * Starts programs with posix_spawn or posix_spawnp. The file actions and attributes live in two
 * holders whose ok flag records a successful init, so destroy runs only on initialised objects.
 * PrepareSpawn fills both from ProgramStart. A detached program gets /dev/null on descriptors 0 to
 * 2 and a new session. Every program gets an empty signal mask with all signals at their defaults.
 * ProgramEnded polls with waitpid without blocking, and in doing so reaps the child.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "notify/process_spawn.h"

// The process environment, handed unchanged to each started program.
extern char** environ;

namespace trx {
namespace {

class SpawnFileActions {
 public:
  SpawnFileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnFileActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t actions;
  bool ok = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok = posix_spawnattr_init(&attr) == 0; }
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t attr;
  bool ok = false;
};

// Returns 0 or the error number.
int PrepareSpawn(const ProgramStart& how, SpawnFileActions* files, SpawnAttr* attrs) {
  // A holder whose init failed is reported as ENOMEM.
  if (!files->ok || !attrs->ok) return ENOMEM;
  if (how.detached) {
    int rc = posix_spawn_file_actions_addopen(&files->actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&files->actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
      rc = posix_spawn_file_actions_addopen(&files->actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The first failing addopen's error number is returned, and the opens after it are not tried.
    if (rc != 0) return rc;
  }
  // The run's threads hold the stop signals back and the process ignores SIGPIPE: a program
  // started from here must not inherit either.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // SETSIGDEF with the full set puts every signal back to its default action in the child,
  // including the SIGPIPE this process ignores.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (how.detached) flags |= POSIX_SPAWN_SETSID;
  int rc = posix_spawnattr_setsigmask(&attrs->attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attrs->attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attrs->attr, flags);
  return rc;
}

}  // namespace

int64_t StartProgram(const std::vector<std::string>& argv, const ProgramStart& how, SysErr* err) {
  *err = SysErr();
  if (argv.empty() || argv[0].empty()) {
    *err = SysErrFromCode(ENOENT);
    return -1;
  }
  SpawnFileActions files;
  SpawnAttr attrs;
  int rc = PrepareSpawn(how, &files, &attrs);
  if (rc != 0) {
    *err = SysErrFromCode(rc);
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // args points into argv's strings, so argv must outlive the spawn call. The trailing null
  // pointer ends the list as exec requires.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The spawn functions return an error number rather than setting errno, which is why rc goes to
  // SysErrFromCode.
  rc = how.searchPath
           ? posix_spawnp(&pid, args[0], &files.actions, &attrs.attr, args.data(), environ)
           : posix_spawn(&pid, args[0], &files.actions, &attrs.attr, args.data(), environ);
  if (rc != 0) {
    *err = SysErrFromCode(rc);
    return -1;
  }
  return pid;
}

bool ProgramEnded(int64_t pid) {
  int status = 0;
  pid_t got = -1;
  do {
    // With WNOHANG the call returns 0 while the child still runs; EINTR only repeats the call.
    got = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // ECHILD: nothing of that id is left to wait for.
  return got == static_cast<pid_t>(pid) || (got < 0 && errno == ECHILD);
}

}  // namespace trx
