#include "tests/support/wait_until.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace trx::test {

namespace {

// The state letter of /proc/self/task/<tid>/stat ('R', 'S', 'D', ...); '?' when unreadable.
char ThreadState(int tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "re"), &std::fclose);
  if (!file) return '?';
  char line[512];
  size_t n = std::fread(line, 1, sizeof(line) - 1, file.get());
  line[n] = '\0';
  // The name in parentheses may itself hold ") ": the state follows the last one.
  const char* close = std::strrchr(line, ')');
  if (close == nullptr || close[1] != ' ') return '?';
  return close[2];
}

}  // namespace

int ThisThreadTid() { return static_cast<int>(syscall(SYS_gettid)); }

bool ThreadAsleep(int tid) {
  char state = ThreadState(tid);
  return state == 'S' || state == 'I';
}

bool OtherThreadsAsleep() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"), &closedir);
  if (!dir) return false;
  const int self = ThisThreadTid();
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    int tid = std::atoi(entry->d_name);
    if (tid == self) continue;
    // A thread that ended while we looked ('?') is no longer running either.
    if (!ThreadAsleep(tid) && ThreadState(tid) != '?') return false;
  }
  return true;
}

}  // namespace trx::test
