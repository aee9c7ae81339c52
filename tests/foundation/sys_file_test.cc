// The file access of the non-engine layers: whole-file reads and their refusals, the atomic
// replace, opens relative to a directory, and the lock.
#include "foundation/sys_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "tests/support/case_name.h"
#include "tests/support/temp_dir.h"

namespace trx {
namespace {

// The temporary stream is closed at the end of the statement, so the whole content is on disk
// before the next line reads it.
void WriteBytes(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Reads every byte, with no newline translation.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A case builds the entry at path, reads it with a byte limit and checks the fault. The code is
// compared in every case, so it must be 0 unless the fault is kSystem. Content is compared only
// when there is no fault.
struct WholeCase {
  const char* name;
  void (*make)(const std::string& path);  // builds what path names
  size_t limit;
  WholeFileFault fault;
  int code;  // the system code for kSystem
  const char* content;
};

// The AtLimit case shows that a file of exactly limit bytes is accepted (5 with a limit of 5),
// while one more byte gives kTooLarge. A directory or fifo gives kNotRegular with code 0.
const WholeCase kWholeCases[] = {
    {"Regular", [](const std::string& p) { WriteBytes(p, "a\nb\r\n"); }, 100, WholeFileFault::kNone,
     0, "a\nb\r\n"},
    {"Empty", [](const std::string& p) { WriteBytes(p, ""); }, 100, WholeFileFault::kNone, 0, ""},
    {"AtLimit", [](const std::string& p) { WriteBytes(p, "12345"); }, 5, WholeFileFault::kNone, 0,
     "12345"},
    {"OverLimit", [](const std::string& p) { WriteBytes(p, "123456"); }, 5,
     WholeFileFault::kTooLarge, 0, ""},
    {"Missing", [](const std::string&) {}, 100, WholeFileFault::kSystem, ENOENT, ""},
    {"Directory", [](const std::string& p) { mkdir(p.c_str(), 0700); }, 100,
     WholeFileFault::kNotRegular, 0, ""},
    // A fifo without a writer must neither block the open nor the read.
    {"Fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, 100,
     WholeFileFault::kNotRegular, 0, ""},
};

class ReadWholeTest : public ::testing::TestWithParam<WholeCase> {};

TEST_P(ReadWholeTest, ReadsOrSaysWhy) {
  const WholeCase& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.Sub("f");
  c.make(path);
  // "stale" must be replaced on success, not appended to.
  std::string out = "stale";
  WholeFileResult result = ReadWholeFile(path, c.limit, &out);
  EXPECT_EQ(result.fault, c.fault);
  EXPECT_EQ(result.err.code, c.code);
  if (c.fault == WholeFileFault::kNone) {
    EXPECT_EQ(out, c.content);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadWholeTest, ::testing::ValuesIn(kWholeCases), test::CaseName());

TEST(ReadWholeTest, KernelFileOfSizeZeroIsReadToItsEnd) {
  std::string out;
  // Files under /proc report a size of 0 yet have content, so finding "Pid:" shows the read
  // continues to the end of the data rather than stopping at the reported size.
  ASSERT_TRUE(ReadWholeFile("/proc/self/status", 1 << 20, &out).Ok());
  EXPECT_NE(out.find("Pid:"), std::string::npos);
}

TEST(ReadWholeTest, NoFollowRefusesALinkInsideTheDirectory) {
  test::TempDir dir;
  WriteBytes(dir.Sub("target"), "secret");
  ASSERT_EQ(symlink("target", dir.Sub("link").c_str()), 0);
  UniqueFd dirFd = OpenDirNoFollow(dir.Path().c_str());
  std::string out;
  // kOpenNoFollow makes the open of a symlink fail with ELOOP; without the flag, the next call
  // reads through the link to the target.
  WholeFileResult result = ReadWholeFileAt(dirFd.Get(), "link", kOpenNoFollow, 100, &out);
  EXPECT_EQ(result.fault, WholeFileFault::kSystem);
  EXPECT_EQ(result.err.code, ELOOP);
  EXPECT_TRUE(ReadWholeFileAt(dirFd.Get(), "link", 0, 100, &out).Ok());
  EXPECT_EQ(out, "secret");
}

TEST(OpenFileTest, DescriptorIsCloseOnExecAndErrorsCarryTheCode) {
  test::TempDir dir;
  UniqueFd fd;
  ASSERT_FALSE(OpenFile(dir.Sub("new"), kOpenWrite | kOpenCreate, &fd, 0600).Failed());
  // The descriptor must carry FD_CLOEXEC.
  EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
  // An exclusive create of an existing file gives EEXIST and leaves fd invalid.
  SysErr err = OpenFile(dir.Sub("new"), kOpenWrite | kOpenCreate | kOpenExclusive, &fd);
  EXPECT_EQ(err.code, EEXIST);
  EXPECT_FALSE(fd.Valid());
  // A directory descriptor of -1 makes the relative open fail with EBADF.
  EXPECT_EQ(OpenFileAt(-1, "new", kOpenRead, &fd).code, EBADF);
  EXPECT_EQ(SysErrText(OpenFile(dir.Sub("none"), kOpenRead, &fd)), "No such file or directory");
}

TEST(WriteAllTest, WritesEverythingOrReportsTheFailure) {
  test::TempDir dir;
  UniqueFd fd;
  ASSERT_FALSE(OpenFile(dir.Sub("out"), kOpenWrite | kOpenCreate | kOpenAppend, &fd).Failed());
  // The 1 MiB write must be completed in full by WriteAll, and it follows "head " because of
  // kOpenAppend.
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(WriteAll(fd.Get(), "head ").Failed());
  EXPECT_FALSE(WriteAll(fd.Get(), big).Failed());
  EXPECT_EQ(ReadBytes(dir.Sub("out")), "head " + big);
  UniqueFd readOnly;
  ASSERT_FALSE(OpenFile(dir.Sub("out"), kOpenRead, &readOnly).Failed());
  // Writing to a read-only descriptor reports EBADF.
  EXPECT_EQ(WriteAll(readOnly.Get(), "x").code, EBADF);
}

class ReplaceFileTest : public ::testing::Test {
 protected:
  // The directory is opened without following links, and every test works relative to this
  // descriptor.
  void SetUp() override { dirFd = OpenDirNoFollow(dir.Path().c_str()); }
  test::TempDir dir;
  UniqueFd dirFd;
};

TEST_F(ReplaceFileTest, ReplacesWholeAndLeavesNoTemporary) {
  // With and without the flushes to the disk.
  for (bool flush : {true, false}) {
    WriteBytes(dir.Sub("ini"), "old content that is longer");
    EXPECT_FALSE(ReplaceFileAt(dirFd.Get(), "ini", "ini.tmp", "new", flush).Failed());
    EXPECT_EQ(ReadBytes(dir.Sub("ini")), "new") << flush;
    EXPECT_FALSE(EntryExistsAt(dirFd.Get(), "ini.tmp")) << flush;
    struct stat st {};
    ASSERT_EQ(stat(dir.Sub("ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << flush;
  }
}

TEST_F(ReplaceFileTest, ALinkAtTheNameIsReplacedNotItsTarget) {
  WriteBytes(dir.Sub("target"), "keep");
  ASSERT_EQ(symlink("target", dir.Sub("ini").c_str()), 0);
  // The symlink itself is replaced by a regular file, which lstat confirms, and the target keeps
  // "keep".
  EXPECT_FALSE(ReplaceFileAt(dirFd.Get(), "ini", "ini.tmp", "new").Failed());
  EXPECT_EQ(ReadBytes(dir.Sub("target")), "keep");
  struct stat st {};
  ASSERT_EQ(lstat(dir.Sub("ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ReplaceFileTest, FailedRenameKeepsTheOldEntryAndRemovesTheTemporary) {
  ASSERT_EQ(mkdir(dir.Sub("ini").c_str(), 0700), 0);
  WriteBytes(dir.Sub("ini/inside"), "x");
  // Renaming onto a non-empty directory fails with EISDIR, the directory's contents stay, and the
  // temporary is removed.
  SysErr err = ReplaceFileAt(dirFd.Get(), "ini", "ini.tmp", "new");
  EXPECT_EQ(err.code, EISDIR);
  EXPECT_EQ(ReadBytes(dir.Sub("ini/inside")), "x");
  EXPECT_FALSE(EntryExistsAt(dirFd.Get(), "ini.tmp"));
}

TEST_F(ReplaceFileTest, ATemporaryThatExistsIsNeitherUsedNorRemoved) {
  WriteBytes(dir.Sub("ini"), "old");
  WriteBytes(dir.Sub("ini.tmp"), "someone else's");
  // An existing temporary name gives EEXIST, and both files keep their contents.
  EXPECT_EQ(ReplaceFileAt(dirFd.Get(), "ini", "ini.tmp", "new").code, EEXIST);
  EXPECT_EQ(ReadBytes(dir.Sub("ini")), "old");
  EXPECT_EQ(ReadBytes(dir.Sub("ini.tmp")), "someone else's");
}

TEST(LockFileTest, HeldUntilTheDescriptorCloses) {
  test::TempDir dir;
  UniqueFd holder;
  ASSERT_FALSE(OpenFile(dir.Sub("lock"), kOpenRead | kOpenWrite | kOpenCreate, &holder).Failed());
  ASSERT_FALSE(LockFileExclusive(holder.Get()).Failed());
  UniqueFd other;
  ASSERT_FALSE(OpenFile(dir.Sub("lock"), kOpenRead, &other).Failed());
  // flock locks belong to the open file description, so a separate open of the same file cannot
  // take the lock while holder keeps it.
  EXPECT_NE(flock(other.Get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Reset closes holder's descriptor, which releases the lock so that other can take it.
  holder.Reset();
  EXPECT_EQ(flock(other.Get(), LOCK_EX | LOCK_NB), 0);
}

}  // namespace
}  // namespace trx
