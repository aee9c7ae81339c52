// Several processes saving one settings file while one of them dies mid-save.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "settings/settings.h"
#include "tests/support/temp_dir.h"

namespace trx {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file as every save leaves it: the main section first and whole, the finish actions and the
// job (written last by the writers) complete, the line end after the last line.
bool IsComplete(const std::string& content) {
  if (content.rfind("[main]\r\nini_version=\"2\"\r\n", 0) != 0) return false;
  if (content.size() < 2 || content.compare(content.size() - 2, 2, "\r\n") != 0) return false;
  TInifile ini;
  ini.Parse(content);
  ini.SetSection("main");
  bool absent = false;
  std::string hook = ini.GetString("hookpost", "", 65000, &absent);
  if (absent || (hook.size() != 0 && hook.size() != 40000)) return false;
  ini.GetString("status_fontsize", "", 100, &absent);
  if (absent) return false;
  ini.SetSection("finaction_3");
  if (ini.GetInt("flags", 0) != 257) return false;
  ini.SetSection("job_0");
  bool noJob = false;
  ini.GetString("title", "", 100, &noJob);
  ini.GetString("filter", "", 100, &absent);
  return noJob || !absent;
}

// Loads, then saves with changing content until the deadline.
int SaveRepeatedly(const std::string& dir, int id, std::chrono::steady_clock::time_point until) {
  Settings s;
  if (!s.Load(dir.c_str(), nullptr, nullptr)) return 2;
  s.hookpost = std::string(40000, static_cast<char>('a' + id));  // makes each write take a while
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    s.bufsize = 1000 + id * 1000 + i;
    s.AddHistory(kSrcHistory, "/src/" + std::to_string(id) + "/" + std::to_string(i));
    JobRecord job;
    job.title = "job" + std::to_string(id);
    job.src = "/s" + std::to_string(i);
    s.AddJob(job);
    if (!s.Save()) return 3;
  }
  return 0;
}

TEST(SettingsConcurrency, KilledWriterNeverLeavesAPartialFile) {
  test::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::string dir = tmp.Path();
  const std::string ini = dir + "/Tarvonix2.ini";
  {
    Settings first;
    ASSERT_TRUE(first.Load(dir.c_str(), nullptr, nullptr));
    ASSERT_TRUE(first.Save());  // with the finish actions, as every later save writes them
  }

  constexpr int kWriters = 8;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  std::vector<pid_t> pids;
  for (int id = 0; id < kWriters; ++id) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(SaveRepeatedly(dir, id, until));
    pids.push_back(pid);
  }

  // Kill writers at staggered moments while checking what a reader sees.
  const int kVictims[] = {0, 3, 5};
  int checks = 0;
  for (int round = 0; round < 60; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(23 + round % 7));
    if (round == 15 || round == 30 || round == 45) kill(pids[kVictims[round / 15 - 1]], SIGKILL);
    std::string content = ReadFile(ini);
    EXPECT_TRUE(IsComplete(content)) << "size " << content.size();
    ++checks;
  }

  // Survivors finish on their own; a hang (a lock left held by the dead writer) fails the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int id = 0; id < kWriters; ++id) {
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pids[id], &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done == 0) {
      kill(pids[id], SIGKILL);
      waitpid(pids[id], &status, 0);
      ADD_FAILURE() << "writer " << id << " hung";
      continue;
    }
    bool victim = id == 0 || id == 3 || id == 5;
    if (victim) {
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << id;
    }
  }
  EXPECT_GT(checks, 0);

  std::string final = ReadFile(ini);
  ASSERT_TRUE(IsComplete(final));
  Settings reader;
  ASSERT_TRUE(reader.Load(dir.c_str(), nullptr, nullptr));
  EXPECT_GE(reader.bufsize, 1000);
  // Each writer keeps what it loaded plus its own job; the last save wins whole.
  EXPECT_GE(reader.jobs.size(), 1u);
  EXPECT_LE(reader.jobs.size(), static_cast<size_t>(kWriters));
  // At most the one shared temporary name can be left behind by a killed writer.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "Tarvonix2.ini" || name == "Tarvonix2.ini.lock" ||
                name == "Tarvonix2.ini.tmp")
        << name;
  }
}

}  // namespace
}  // namespace trx
