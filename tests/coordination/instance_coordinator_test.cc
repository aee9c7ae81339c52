#include "coordination/instance_coordinator.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coordination/coord_files.h"
#include "coordination/shared_block.h"
#include "tests/support/temp_dir.h"

namespace trx {
namespace {

// Time of every coordinator of a test: it moves only when the test says so.
std::atomic<uint32_t> fakeNow{100000};
uint32_t FakeNow() { return fakeNow.load(); }

constexpr uint64_t kDiskX = uint64_t{1} << 26;
constexpr uint64_t kDiskY = uint64_t{1} << 27;
constexpr uint64_t kDiskZ = uint64_t{1} << 28;

ProcessorSet Processors(int count, std::vector<int> allowed = {}) {
  ProcessorSet set;
  set.count = count;
  if (allowed.empty()) {
    for (int i = 0; i < count; ++i) allowed.push_back(i);
  }
  for (int cpu : allowed) set.allowed.set(static_cast<size_t>(cpu));
  return set;
}

// The coordinators of several "processes": each opens the block on its own, so their locks
// exclude each other as those of separate processes do.
class CoordinatorTest : public ::testing::Test {
 protected:
  std::unique_ptr<InstanceCoordinator> Process(const ProcessorSet& cpus = Processors(0)) {
    auto c = std::make_unique<InstanceCoordinator>();
    std::string problem;
    EXPECT_TRUE(c->Open(Dir(), &problem)) << problem;
    c->SetClock(&FakeNow);
    c->SetProcessors(cpus);
    return c;
  }

  // A view of the block as another process would see it (for damage and inspection).
  struct Peek {
    std::unique_ptr<CoordFiles> files;
    SharedBlockView view;
  };
  Peek Open() {
    std::string problem;
    std::unique_ptr<CoordFiles> f = OpenCoordFiles(Dir(), &problem);
    EXPECT_NE(f, nullptr) << problem;
    uint8_t* base = f->Block();
    return Peek{std::move(f), SharedBlockView(base)};
  }

  std::string Dir() const { return dir.Sub("trx"); }

  test::TempDir dir;
};

TEST_F(CoordinatorTest, SameDiskRunsTakeTurnsInArrivalOrderOthersRunAtOnce) {
  auto a = Process(), b = Process(), c = Process(), d = Process();
  EXPECT_TRUE(a->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  EXPECT_FALSE(b->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  EXPECT_FALSE(c->TryAcquireRunSlot(kDiskX | kDiskY, 0, 5, StartMode::kWait));
  EXPECT_EQ(b->State(), RunState::kWaiting);
  EXPECT_TRUE(d->TryAcquireRunSlot(kDiskZ, 0, 5, StartMode::kWait));
  EXPECT_TRUE(a->ReleaseRunSlot());
  // The later waiting run asks first, yet the earlier one is served first.
  EXPECT_FALSE(c->TryAcquireRunSlot(kDiskX | kDiskY, 0, 5, StartMode::kWait));
  EXPECT_TRUE(b->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  EXPECT_FALSE(c->TryAcquireRunSlot(kDiskX | kDiskY, 0, 5, StartMode::kWait));
  b->ReleaseRunSlot();
  EXPECT_TRUE(c->TryAcquireRunSlot(kDiskX | kDiskY, 0, 5, StartMode::kWait));
  // A run that knows none of its disks shares none.
  auto e = Process();
  EXPECT_TRUE(e->TryAcquireRunSlot(0, 0, 5, StartMode::kWait));
}

TEST_F(CoordinatorTest, RunLimitAndStartModes) {
  auto a = Process(), b = Process();
  ASSERT_TRUE(a->TryAcquireRunSlot(kDiskX, 0, 2, StartMode::kWait));
  ASSERT_TRUE(b->TryAcquireRunSlot(kDiskY, 0, 2, StartMode::kWait));
  struct Case {
    const char* name;
    uint64_t disks;
    int limit;
    StartMode mode;
    bool starts;
  };
  const Case cases[] = {
      {"limit reached", kDiskZ, 2, StartMode::kWait, false},
      {"below a higher limit", kDiskZ, 3, StartMode::kWait, true},
      {"shared disk below the limit", kDiskX, 3, StartMode::kWait, false},
      {"limit only, shared disk", kDiskX, 3, StartMode::kLimitOnly, true},
      {"limit only, limit reached", kDiskZ, 2, StartMode::kLimitOnly, false},
      {"at once over everything", kDiskX, 1, StartMode::kAtOnce, true},
      // A limit of 0 or below would keep every run waiting for ever.
      {"limit 0 counts as 1", kDiskZ, 0, StartMode::kWait, false},
  };
  for (const Case& k : cases) {
    auto c = Process();
    RunScan scan;
    EXPECT_EQ(c->TryAcquireRunSlot(k.disks, 0, k.limit, k.mode, &scan), k.starts) << k.name;
    EXPECT_EQ(scan.running, 2) << k.name;
  }
  // Each case gave its entry back when its coordinator went.
  auto last = Process();
  RunScan scan;
  EXPECT_TRUE(last->TryAcquireRunSlot(kDiskZ, 0, 3, StartMode::kWait, &scan));
  EXPECT_EQ(scan.running + scan.waiting, 2);
}

TEST_F(CoordinatorTest, DeadRunsEntryGoesOnceItIsStaleAndItsLockIsFree) {
  // A process that died holding a running entry: its lock file stays, unlocked.
  {
    Peek other = Open();
    ASSERT_TRUE(other.files->TryLockBlock());
    ASSERT_TRUE(other.files->TakeRunLock(0x77));
    other.view.Initialise();
    other.view.SetRunCount(1);
    other.view.SetRun(0, RunEntry{0x77, RunState::kRunning, fakeNow.load(), kDiskX});
    other.files->UnlockBlock();
  }
  auto b = Process();
  EXPECT_FALSE(b->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  fakeNow += 3000;
  EXPECT_FALSE(b->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  fakeNow += 1;
  EXPECT_TRUE(b->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  EXPECT_NE(access((Dir() + "/tarvonix_77").c_str(), F_OK), 0);

  // A live one that has been quiet as long stays, and its sign of life is renewed.
  auto c = Process();
  fakeNow += 10000;
  EXPECT_FALSE(c->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  Peek peek = Open();
  ASSERT_EQ(peek.view.RunCount(), 2);
  EXPECT_EQ(peek.view.Run(0).tick, fakeNow.load());
}

TEST_F(CoordinatorTest, RunNumbersSkipZeroAndNumbersInUse) {
  {
    Peek peek = Open();
    ASSERT_TRUE(peek.files->TryLockBlock());
    peek.view.Initialise();
    peek.view.SetLastRunNumber(0xfffe);
    // 0xffff is held by a live run of another process.
    ASSERT_TRUE(peek.files->TakeRunLock(0xffff));
    peek.view.SetRunCount(1);
    peek.view.SetRun(0, RunEntry{0xffff, RunState::kRunning, fakeNow.load(), kDiskY});
    peek.files->UnlockBlock();
    auto a = Process();
    EXPECT_TRUE(a->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
    EXPECT_EQ(a->RunNumber(), 1);
  }
}

TEST_F(CoordinatorTest, ProcessorsSpreadOverTheAllowedOnes) {
  struct Case {
    const char* name;
    ProcessorSet cpus;
    std::vector<int> counters;  // preset counters of processors 0, 1, ...
    int wanted;
    std::vector<std::pair<int, int>> runs;  // each run's (first, second)
  };
  const Case cases[] = {
      {"even ones first, then odd", Processors(8), {}, 2, {{0, 2}, {4, 6}, {1, 3}, {5, 7}, {0, 2}}},
      {"one wanted", Processors(4), {}, 1, {{0, -1}, {2, -1}, {1, -1}}},
      {"none wanted", Processors(4), {}, 0, {{-1, -1}}},
      // Counters 1 and 3: processor 0 in the pass at level 1, again at level 3.
      {"levels", Processors(2), {1, 3}, 2, {{0, 0}}},
      {"only the allowed ones", Processors(4, {1, 3}), {}, 2, {{1, 3}, {1, 3}}},
      {"all at 255", Processors(2), {255, 255}, 2, {{-1, -1}}},
      {"processor count unknown", Processors(0), {}, 2, {{-1, -1}}},
  };
  for (const Case& k : cases) {
    {
      Peek peek = Open();
      ASSERT_TRUE(peek.files->TryLockBlock());
      peek.view.Initialise();
      for (size_t i = 0; i < k.counters.size(); ++i) {
        peek.view.SetCpuCounter(static_cast<int>(i), static_cast<uint8_t>(k.counters[i]));
      }
      peek.files->UnlockBlock();
    }
    std::vector<std::unique_ptr<InstanceCoordinator>> runs;
    for (const auto& [first, second] : k.runs) {
      runs.push_back(Process(k.cpus));
      ASSERT_TRUE(runs.back()->TryAcquireRunSlot(0, k.wanted, 10, StartMode::kWait)) << k.name;
      EXPECT_EQ(runs.back()->FirstCpu(), first) << k.name;
      EXPECT_EQ(runs.back()->SecondCpu(), second) << k.name;
    }
    // Every run gives its processors back.
    runs.clear();
    Peek peek = Open();
    for (int cpu = 0; cpu < 8; ++cpu) {
      const int preset = cpu < static_cast<int>(k.counters.size()) ? k.counters[cpu] : 0;
      EXPECT_EQ(peek.view.CpuCounter(cpu), preset) << k.name << " cpu " << cpu;
    }
  }
}

TEST_F(CoordinatorTest, DriveKeysGetCommonBitsAndUnusedEntriesAreReused) {
  auto a = Process(), b = Process();
  const int bit = a->RegisterDriveKey(0x1111);
  EXPECT_EQ(bit, 26);
  EXPECT_EQ(b->RegisterDriveKey(0x1111), bit);
  EXPECT_EQ(b->RegisterDriveKey(0x2222), 27);
  EXPECT_EQ(a->RegisterDriveKey(0), 0);
  // Fill the table with disks used just now: the next one finds no room.
  for (uint64_t key = 3; key < 3 + 36; ++key) EXPECT_EQ(a->RegisterDriveKey(key), 26 + key - 1);
  EXPECT_EQ(a->RegisterDriveKey(0x9999), -1);
  // Once they are old, entries of no running run are given up; a running run keeps its disk.
  ASSERT_TRUE(b->TryAcquireRunSlot(uint64_t{1} << 26, 0, 5, StartMode::kWait));
  fakeNow += 3001;
  EXPECT_EQ(a->RegisterDriveKey(0x9999), 27);
  EXPECT_EQ(a->RegisterDriveKey(0x1111), 26);
}

TEST_F(CoordinatorTest, OtherRunsActiveSeesRunningAndWaitingRunsButNotItself) {
  auto a = Process(), b = Process();
  EXPECT_FALSE(a->OtherRunsActive());
  ASSERT_TRUE(a->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  EXPECT_FALSE(a->OtherRunsActive());
  EXPECT_TRUE(b->OtherRunsActive());
  ASSERT_FALSE(b->TryAcquireRunSlot(kDiskX, 0, 5, StartMode::kWait));
  a->ReleaseRunSlot();
  EXPECT_TRUE(a->OtherRunsActive());
  // A busy block repeats the last answer rather than waiting.
  Peek peek = Open();
  ASSERT_TRUE(peek.files->TryLockBlock());
  b->ReleaseRunSlot();  // cannot remove its entry while the block is held elsewhere
  EXPECT_TRUE(a->OtherRunsActive());
  // Nor is a slot asked for: not even a number is taken.
  auto c = Process();
  EXPECT_FALSE(c->TryAcquireRunSlot(kDiskZ, 0, 5, StartMode::kWait));
  EXPECT_EQ(c->RunNumber(), 0);
  peek.files->UnlockBlock();
  // The entry left behind has no live owner: it goes once it is stale.
  fakeNow += 3001;
  EXPECT_FALSE(a->OtherRunsActive());
}

// Another process of the same user may write anything into the block: no run may crash or
// wait for ever because of it.
TEST_F(CoordinatorTest, DamagedBlockNeitherCrashesNorHoldsRunsForEver) {
  struct Damage {
    const char* name;
    void (*apply)(uint8_t* block, const std::string& path);
  };
  const Damage damages[] = {
      {"random bytes",
       [](uint8_t* block, const std::string&) {
         uint32_t x = 12345;
         for (size_t i = 0; i < kSharedBlockSize; ++i) {
           x = x * 1103515245 + 12345;
           block[i] = static_cast<uint8_t>(x >> 16);
         }
       }},
      {"random tables under a valid header",
       [](uint8_t* block, const std::string&) {
         uint32_t x = 999;
         for (size_t i = 8; i < kSharedBlockSize; ++i) {
           x = x * 1103515245 + 12345;
           block[i] = static_cast<uint8_t>(x >> 16);
         }
       }},
      {"version from the future", [](uint8_t* block, const std::string&) { block[4] = 2; }},
      {"counts past the end",
       [](uint8_t* block, const std::string&) {
         std::memset(block + 8, 0xff, 4);
         // Entries past the tables' ends would overlap the counters: all busy-looking.
         std::memset(block + 64, 0x5a, kSharedBlockSize - 64);
       }},
      {"garbage entries",
       [](uint8_t* block, const std::string&) {
         SharedBlockView view(block);
         view.SetRunCount(3);
         view.SetRun(0, RunEntry{0, RunState::kRunning, fakeNow.load(), ~uint64_t{0}});
         view.SetRun(1, RunEntry{5, static_cast<RunState>(9), fakeNow.load(), ~uint64_t{0}});
         // A run number nobody holds and a sign of life from the future.
         view.SetRun(2, RunEntry{6, RunState::kRunning, fakeNow.load() + 5, ~uint64_t{0}});
       }},
      {"file shrunk",
       [](uint8_t*, const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 100), 0); }},
  };
  const std::string blockPath = Dir() + "/TarvonixInfoMMap";
  for (const Damage& d : damages) {
    auto a = Process(Processors(4));
    {
      Peek peek = Open();
      ASSERT_TRUE(peek.files->TryLockBlock());
      peek.view.Initialise();
      d.apply(peek.files->Block(), blockPath);
      peek.files->UnlockBlock();
    }
    // Each try is one poll of a waiting run; the clock moves as polls would move it.
    bool started = false;
    for (int poll = 0; poll < 20 && !started; ++poll) {
      started = a->TryAcquireRunSlot(kDiskX, 2, 5, StartMode::kWait);
      fakeNow += 500;
    }
    EXPECT_TRUE(started) << d.name;
    const int bit = a->RegisterDriveKey(0xabcdef);
    EXPECT_TRUE(bit == -1 || (bit >= 26 && bit < 64)) << d.name << " " << bit;
    EXPECT_GE(a->FirstCpu(), 0) << d.name;
    a->OtherRunsActive();
    EXPECT_TRUE(a->ReleaseRunSlot()) << d.name;
    struct stat st;
    ASSERT_EQ(stat(blockPath.c_str(), &st), 0);
    EXPECT_GE(st.st_size, static_cast<off_t>(kSharedBlockSize)) << d.name;
  }
}

}  // namespace
}  // namespace trx
