// Forced file operations: refused operations that the escalation steps make possible, the
// modes they put back, links they never touch, and an immutable file that stays refused.
#include "engine/force_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "engine/file_sys_posix.h"
#include "tests/support/file_sys_wrapper.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace trx {
namespace {

uint32_t ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Counts the attempts to remove a directory.
class CountingFileSys : public test::FileSysWrapper {
 public:
  CountingFileSys() : FileSysWrapper(FileSys::Default()) {}
  bool RemoveDir(const DirHandle& dir, std::string_view name, SysErr* err) override {
    bool ok = FileSysWrapper::RemoveDir(dir, name, err);
    ++removeDirCalls;
    return ok;
  }
  std::atomic<int> removeDirCalls{0};
};

// The child's checks: each returns its step number on failure, 0 when every step held.
struct NobodyTree {
  std::string dir;  // owned by uid 65534 in the child's view
};

// Runs as uid 65534, who (unlike root) is refused by a read-only directory or file.
int ReadOnlyBody(void* ctx) {
  const std::string& dir = static_cast<NobodyTree*>(ctx)->dir;
  PosixFileSys fs;  // a fresh layer: the privileges it reads are the child's own
  auto path = [&](const char* rel) { return dir + "/" + rel; };
  if (mkdir(path("ro").c_str(), 0700) != 0 || mkdir(path("ro/sub").c_str(), 0700) != 0) return 1;
  int fd = open(path("ro/f").c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd < 0) return 2;
  close(fd);
  fd = open(path("ro/locked").c_str(), O_CREAT | O_WRONLY, 0400);
  if (fd < 0) return 3;
  close(fd);
  if (symlink("locked", path("ro/link").c_str()) != 0) return 4;
  if (chmod(path("ro").c_str(), 0500) != 0) return 5;

  DirHandle ro;
  if (!fs.OpenDir(DirHandle::Cwd(), path("ro"), false, &ro, nullptr)) return 6;

  // Without escalation the refusals stand, as access denied.
  SysErr err;
  if (ForceDeleteFile(&fs, ro, "f", 0, &err) || err.cls != ErrClass::kAccessDenied) return 10;
  if (ForceRemoveDir(&fs, ro, "sub", 0, &err) || err.cls != ErrClass::kAccessDenied) return 11;
  OpenOpts write;
  write.access = OpenAccess::kWrite;
  write.create = OpenCreate::kOpenAlways;
  FileHandle h;
  if (ForceCreateFile(&fs, ro, "locked", write, 0, &h, &err)) return 12;
  if (err.cls != ErrClass::kAccessDenied) return 13;

  // With 0x100 each goes through, and the directory gets its mode back each time.
  if (!ForceDeleteFile(&fs, ro, "f", kForceClearAttrs, &err) || EntryExists(path("ro/f")))
    return 20;
  if (ModeOf(path("ro")) != 0500) return 21;
  if (!ForceRemoveDir(&fs, ro, "sub", kForceClearAttrs | kForceWaitEmpty, &err)) return 22;
  if (EntryExists(path("ro/sub")) || ModeOf(path("ro")) != 0500) return 23;
  if (!ForceCreateFile(&fs, ro, "locked", write, kForceClearAttrs, &h, &err)) return 24;
  h.Reset();
  if (ModeOf(path("ro/locked")) != 0600) return 25;  // u+w kept: the copy sets the final mode
  if (!ForceCreateFile(&fs, ro, "new", write, kForceClearAttrs, &h, &err)) return 26;
  h.Reset();
  if (!EntryExists(path("ro/new")) || ModeOf(path("ro")) != 0500) return 27;

  // A link is never opened through nor changed: its target stays read-only.
  if (chmod(path("ro/locked").c_str(), 0400) != 0) return 30;
  if (ForceCreateFile(&fs, ro, "link", write, kForceClearAttrs, &h, &err)) return 31;
  if (ModeOf(path("ro/locked")) != 0400) return 32;
  // Removing the link itself needs only the parent.
  if (!ForceDeleteFile(&fs, ro, "link", kForceClearAttrs, &err) || EntryExists(path("ro/link")))
    return 33;
  if (ModeOf(path("ro/locked")) != 0400 || ModeOf(path("ro")) != 0500) return 34;
  return 0;
}

TEST(ForceOpsTest, ReadOnlyEntriesGiveWayToClearAttrsAsNobody) {
  if (geteuid() == 0 && !test::CanRunAsNobody()) GTEST_SKIP() << "cannot drop to 65534";
  test::TempDir tmp;
  NobodyTree tree{tmp.Sub("nobody")};
  ASSERT_EQ(mkdir(tree.dir.c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(tree.dir.c_str(), test::kNobodyId, test::kNobodyId), 0);
  }
  EXPECT_EQ(test::RunInChildAsNobody(ReadOnlyBody, &tree), 0);
  chmod((tree.dir + "/ro").c_str(), 0700);
}

// A directory whose last entries another thread is still removing is removed once they are
// gone when 0x4 is given; without it the call fails at once as not empty.
TEST(ForceOpsTest, WaitsForADirectoryToEmpty) {
  test::TempDir tmp;
  CountingFileSys fs;
  ASSERT_EQ(mkdir(tmp.Sub("d").c_str(), 0755), 0);
  std::ofstream(tmp.Sub("d/last")) << "x";
  DirHandle top;
  ASSERT_TRUE(fs.OpenDir(DirHandle::Cwd(), tmp.Path(), false, &top, nullptr));

  SysErr err;
  EXPECT_FALSE(ForceRemoveDir(&fs, top, "d", kForceClearAttrs, &err));
  EXPECT_EQ(err.cls, ErrClass::kNotEmpty);

  // The last entry goes only after the waiting call has found the directory not empty.
  const int before = fs.removeDirCalls.load();
  std::thread remover([&] {
    EXPECT_TRUE(test::WaitUntil([&] { return fs.removeDirCalls.load() > before; }));
    unlink(tmp.Sub("d/last").c_str());
  });
  EXPECT_TRUE(ForceRemoveDir(&fs, top, "d", kForceClearAttrs | kForceWaitEmpty, &err));
  remover.join();
  EXPECT_FALSE(EntryExists(tmp.Sub("d")));
  EXPECT_LE(fs.removeDirCalls.load() - before, 1 + kWaitEmptyTries);
}

TEST(ForceOpsTest, WaitForEmptyGivesUpAfterTenTries) {
  test::TempDir tmp;
  CountingFileSys fs;
  ASSERT_EQ(mkdir(tmp.Sub("d").c_str(), 0755), 0);
  std::ofstream(tmp.Sub("d/stays")) << "x";
  DirHandle top;
  ASSERT_TRUE(fs.OpenDir(DirHandle::Cwd(), tmp.Path(), false, &top, nullptr));
  SysErr err;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ForceRemoveDir(&fs, top, "d", kForceWaitEmpty | kForceClearAttrs, &err));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.cls, ErrClass::kNotEmpty);
  EXPECT_GE(took, std::chrono::milliseconds(kWaitEmptyTries * kWaitEmptyStepMs - 50));
  // The first attempt and one per try, then it gives up.
  EXPECT_EQ(fs.removeDirCalls.load(), 1 + kWaitEmptyTries);
}

// chattr +i stops root too: under the default flags the file stays, and only the opt-in
// grant step (with the capability) clears the flag.
TEST(ForceOpsTest, ImmutableFileStaysAnErrorUnderDefaultFlags) {
  test::TempDir tmp;
  FileSys* fs = FileSys::Default();
  std::ofstream(tmp.Sub("frozen")) << "x";
  DirHandle top;
  ASSERT_TRUE(fs->OpenDir(DirHandle::Cwd(), tmp.Path(), false, &top, nullptr));
  FileHandle file;
  ASSERT_TRUE(fs->OpenFile(top, "frozen", OpenOpts(), &file, nullptr));
  uint32_t flags = 0;
  if (!fs->ReadInodeFlags(file, &flags, nullptr) ||
      !fs->WriteInodeFlags(file, flags | kInodeImmutable, nullptr)) {
    GTEST_SKIP() << "cannot set the immutable flag here";
  }
  SysErr err;
  EXPECT_FALSE(ForceDeleteFile(fs, top, "frozen", kForceClearAttrs, &err));
  EXPECT_EQ(err.cls, ErrClass::kAccessDenied);
  EXPECT_TRUE(EntryExists(tmp.Sub("frozen")));
  OpenOpts write;
  write.access = OpenAccess::kWrite;
  FileHandle out;
  EXPECT_FALSE(ForceCreateFile(fs, top, "frozen", write, kForceClearAttrs, &out, &err));

  if (fs->HeldCapabilities().linuxImmutable) {
    EXPECT_TRUE(ForceDeleteFile(fs, top, "frozen", kForceGrantAccess | kForceClearAttrs, &err));
    EXPECT_FALSE(EntryExists(tmp.Sub("frozen")));
  } else {
    (void)fs->WriteInodeFlags(file, flags, nullptr);
  }
}

}  // namespace
}  // namespace trx
