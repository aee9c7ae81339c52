// The writer through whole runs with the real reader: destination trees compared with their
// sources byte for byte with times, modes, owners, links and special files; the unbuffered
// tail rules; hard links; extra data under /acl; and what a full disk or a failing write
// leaves behind.
#include "engine/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/byte_units.h"
#include "engine/engine.h"
#include "engine/file_sys_posix.h"
#include "engine/link_table.h"
#include "tests/support/case_name.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/file_sys_wrapper.h"
#include "tests/support/mounts.h"
#include "tests/support/run_as.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

using test::FileSpec;
using test::ListOptions;
using test::RunResult;

// Runs one copy of src into dst on fs with the given request changes.
RunResult RunWriterCopy(FileSys* fs, const std::string& src, const std::string& dst,
                        uint64_t extraFlags, void (*adjust)(RunRequest*) = nullptr) {
  // The request starts from the harness base for a plain copy that always overwrites, with the
  // case's flags added. adjust runs last, so it can override any field it sets, such as overwrite
  // or allowContFsize.
  RunRequest r = test::BaseRequest(CopyMode::Copy, OverwriteRule::Always, extraFlags, 16);
  if (adjust != nullptr) adjust(&r);
  // Both sides end in a slash, and the tests find the copy under dst + "/src", so the source
  // directory itself is created by its own name inside dst.
  return test::RunToEnd(fs, r, {src + "/"}, {dst + "/"});
}

// The tree with its times at the 100 ns a copy keeps (floor, as the file-time conversion).
std::string WriteListing(const std::string& root, bool xattrs = false, bool links = false) {
  ListOptions opts;
  opts.dirTimes = true;
  opts.links = links;
  opts.xattrs = xattrs;
  std::vector<test::TreeEntry> entries = test::ListTree(root, opts);
  for (test::TreeEntry& e : entries) {
    // Floors mtime to a multiple of 100 ns, also for times before the epoch: -150 gives -150 % 100
    // = -50, then (-50 + 100) % 100 = 50, and -150 - 50 = -200. A time of 123456789 loses 89. Only
    // mtime is floored, so any other time in the listing must already match exactly.
    e.mtimeNs -= ((e.mtimeNs % 100) + 100) % 100;
  }
  return test::FormatTree(entries, opts);
}

// Ns(1600000000, 123456700) is 1600000000123456700; rest is not checked against one second.
int64_t Ns(int64_t seconds, int64_t rest) { return seconds * 1000000000 + rest; }

// ---------------------------------------------------------------------------------------------
// Whole trees

// The sources every tree case copies: sizes around the buffered threshold, the alignment unit
// and the request size; odd names; links; a fifo; modes and times to the 100 ns.
void BuildMixedTree(const std::string& s) {
  ASSERT_TRUE(test::MakeTestDir(s + "/d1"));
  ASSERT_TRUE(test::MakeTestDir(s + "/d1/empty", 0700));
  ASSERT_TRUE(test::MakeTestDir(s + "/d1/sub"));
  struct F {
    const char* name;
    int64_t size;
    uint32_t mode;
  } files[] = {
      {"zero", 0, 0644},
      {"small", 100, 0640},
      {"d1/ro", 5000, 0444},
      {"d1/sub/odd", 64 * kKiB + 1, 0755},
      {"aligned", 128 * kKiB, 0600},
      {"d1/tail", kMiB + 100, 0644},
      {"d1/sub/big", 3 * kMiB + 4097, 0644},
  };
  // Each file takes the next seed, so no two files share content and a byte copied into the wrong
  // file shows in the listing.
  uint32_t seed = 1;
  for (const F& f : files) {
    FileSpec def;
    def.content = test::PatternBytes(static_cast<size_t>(f.size), seed++);
    def.mode = f.mode;
    // The mtime's nanoseconds end in 00, so the floor in WriteListing leaves it as it is on both
    // sides.
    def.mtimeNs = Ns(1600000000, 123456700);
    def.atimeNs = Ns(1600000100, 700);
    ASSERT_TRUE(test::WriteTestFile(s + "/" + f.name, def));
  }
  // Blanks, quotes, a newline, invalid UTF-8 and a name of 255 bytes.
  for (std::string name :
       {std::string(" lead and trail "), std::string("q\"u'o`te"), std::string("new\nline"),
        std::string("bad\xff\xfe"), std::string(255, 'n')}) {
    // Each odd name's content is "odd name " plus the name, and CopyEqualsSource adds exactly
    // these lengths to its byte count.
    ASSERT_TRUE(test::WriteTestFile(s + "/d1/" + name, "odd name " + name));
  }
  ASSERT_TRUE(test::MakeTestSymlink(s + "/link_file", "small"));
  ASSERT_TRUE(test::MakeTestSymlink(s + "/link_dir", "d1/sub"));
  // The target never exists; the link must be copied as a link, not followed.
  ASSERT_TRUE(test::MakeTestSymlink(s + "/dangling", "no/such/target"));
  ASSERT_TRUE(test::MakeTestFifo(s + "/fifo", 0620));
  // Directory times are set only after every entry inside them exists, since creating an entry
  // moves a directory's mtime; the chmod after it changes only the ctime.
  ASSERT_TRUE(test::SetTestTimes(s + "/d1/sub", Ns(1500000000, 0), Ns(1500000000, 900)));
  ASSERT_TRUE(test::SetTestTimes(s + "/d1", Ns(1400000000, 0), Ns(1400000000, 100)));
  ASSERT_EQ(chmod((s + "/d1/sub").c_str(), 0751), 0);
}

// Takes unbuffered opens and refuses every unbuffered write when it ends (EINVAL), as some FUSE
// mounts do. The refusal is this layer's own: the real volume is never marked for it.
class RefusedDirectWritesFileSys : public test::FileSysWrapper {
 public:
  explicit RefusedDirectWritesFileSys(FileSys* base) : FileSysWrapper(base) {}
  // Every queue the writer makes is wrapped, so each write that starts on an unbuffered handle
  // passes through Queue::StartWrite below.
  std::unique_ptr<IoQueue> MakeIoQueue(uint32_t depth) override {
    return std::make_unique<Queue>(FileSysWrapper::MakeIoQueue(depth), this);
  }
  // Counts the writer's request to switch the whole volume to buffered writes, but answers it with
  // SwitchToBuffered on this one handle.
  bool SwitchVolumeToBuffered(FileHandle* h, SysErr* err) override {
    ++volumeSwitches;
    return SwitchToBuffered(h, err);
  }

  std::atomic<int> refusals{0};
  std::atomic<int> volumeSwitches{0};

 private:
  class Queue : public test::IoQueueWrapper {
   public:
    Queue(std::unique_ptr<IoQueue> base, RefusedDirectWritesFileSys* owner)
        : IoQueueWrapper(std::move(base)), owner(owner) {}
    // Buffered handles go straight to the real queue. An unbuffered write is not sent at all: the
    // slot is completed at once with 0 bytes and EINVAL, and true is returned, so the start itself
    // succeeds and the failure only shows when the writer reaps the slot.
    bool StartWrite(const FileHandle& h, IoSlot* slot, SysErr* err) override {
      if (!h.IsDirect()) return IoQueueWrapper::StartWrite(h, slot, err);
      ++owner->refusals;
      slot->done = 0;
      slot->err = SysErrFromCode(EINVAL);
      slot->state = IoState::kDone;
      return true;
    }

   private:
    RefusedDirectWritesFileSys* owner;
  };
};

// One whole-tree variant: flags are extra copy flags, and ioUring false sets noIoUring on the
// PosixFileSys.
struct TreeCase {
  const char* name;
  uint64_t flags;
  bool ioUring;
  bool refuseDirect = false;  // the destination refuses unbuffered writes when they end
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class WriterTreeTest : public test::RunDirsTest<::testing::TestWithParam<TreeCase>> {};

TEST_P(WriterTreeTest, CopyEqualsSource) {
  const TreeCase& c = GetParam();
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_NO_FATAL_FAILURE(BuildMixedTree(src));
  PosixFileSysOptions options;
  options.noIoUring = !c.ioUring;
  PosixFileSys fs(options);
  RefusedDirectWritesFileSys refusing(&fs);

  // The cast gives both branches of the conditional the same FileSys* type.
  RunResult r =
      RunWriterCopy(c.refuseDirect ? static_cast<FileSys*>(&refusing) : &fs, src, dst, c.flags);
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(WriteListing(dst + "/src"), WriteListing(src));
  // Every byte counted once: padding cut off the tail is not counted.
  int64_t bytes = 0 + 100 + 5000 + 64 * kKiB + 1 + 128 * kKiB + kMiB + 100 + 3 * kMiB + 4097;
  // The seven sized files add up to 4400210 bytes; the loop adds the content length of each
  // odd-name file.
  for (std::string name :
       {std::string(" lead and trail "), std::string("q\"u'o`te"), std::string("new\nline"),
        std::string("bad\xff\xfe"), std::string(255, 'n')}) {
    bytes += static_cast<int64_t>(("odd name " + name).size());
  }
  EXPECT_EQ(r.total.writeTrans, bytes);
  EXPECT_EQ(r.total.writeFiles, 7 + 5 + 3 + 1);  // files, odd names, links, fifo
  EXPECT_EQ(r.total.writeDirs, 5);               // dst, src, d1, empty, sub
  EXPECT_EQ(r.total.errFiles, 0);
  if (c.refuseDirect) {
    // Every refused write was written again through the cache.
    EXPECT_GT(refusing.refusals.load(), 1);
    EXPECT_GE(refusing.volumeSwitches.load(), 1);
  }
}

// Each flag variant runs with io_uring and with noIoUring set; the two refusing cases cover a
// truncating and a default write on either queue kind.
INSTANTIATE_TEST_SUITE_P(
    Variants, WriterTreeTest,
    ::testing::Values(TreeCase{"Default", 0, true}, TreeCase{"DefaultSync", 0, false},
                      TreeCase{"WriteTruncate", CF_WRITE_TRUNCATE, true},
                      TreeCase{"OsBuffered", CF_WRITE_OSBUF, true},
                      TreeCase{"RecreateSync", CF_RECREATE | CF_WRITE_TRUNCATE, false},
                      TreeCase{"RefusedDirect", CF_WRITE_TRUNCATE, true, true},
                      TreeCase{"RefusedDirectSync", 0, false, true}),
    test::CaseName());

class WriterTest : public test::RunDirsTest<> {};

TEST_F(WriterTest, OverwritesExistingTreeAndReplacesLinksWithoutWritingThroughThem) {
  std::string outside = tmp.Sub("outside");
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::MakeTestDirs(dst + "/src"));
  ASSERT_TRUE(test::WriteTestFile(outside, "must stay"));
  ASSERT_TRUE(test::WriteTestFile(src + "/f", std::string(200 * kKiB, 'x')));
  ASSERT_TRUE(test::WriteTestFile(src + "/g", "new content"));
  ASSERT_TRUE(test::MakeTestSymlink(src + "/l", "new-target"));
  ASSERT_TRUE(test::MakeTestDir(src + "/d"));
  ASSERT_TRUE(test::WriteTestFile(src + "/d/in", "inside"));
  // At the destination: a link where a file goes, a fifo where a file goes, a link with
  // another target, and a read-only directory with a longer old file.
  ASSERT_TRUE(test::MakeTestSymlink(dst + "/src/f", outside));
  ASSERT_TRUE(test::MakeTestFifo(dst + "/src/g"));
  ASSERT_TRUE(test::MakeTestSymlink(dst + "/src/l", "old-target"));
  ASSERT_TRUE(test::MakeTestDir(dst + "/src/d"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/src/d/in", std::string(10000, 'o')));
  // The read-only directory must still take the new, shorter d/in; the listing check then also
  // shows the old 10000-byte content is gone and d has its source mode.
  ASSERT_EQ(chmod((dst + "/src/d").c_str(), 0555), 0);

  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, 0);
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(test::ReadTestFile(outside), "must stay");
  EXPECT_EQ(WriteListing(dst + "/src"), WriteListing(src));
}

TEST_F(WriterTest, TreeDeeperThanPathMax) {
  ASSERT_TRUE(test::MakeTestDir(src));
  // 20 levels of 250-byte names: 5 KiB of path, beyond PATH_MAX. Built relative to a
  // descriptor, as the system refuses the whole path.
  ASSERT_TRUE(test::MakeDeepTree(src, std::string(250, 'd'), 20, "leaf", "deep"));

  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, 0);
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(WriteListing(dst + "/src"), WriteListing(src));
  // 22 directories: dst, src and the 20 deep levels.
  EXPECT_EQ(r.total.writeDirs, 22);
}

TEST_F(WriterTest, HardLinksAreRecreatedWithLinkDest) {
  ASSERT_TRUE(test::MakeTestDir(src + ""));
  ASSERT_TRUE(test::MakeTestDir(src + "/a"));
  ASSERT_TRUE(test::MakeTestDir(src + "/b"));
  ASSERT_TRUE(test::WriteTestFile(src + "/a/one", std::string(300 * kKiB, 'h')));
  ASSERT_EQ(link((src + "/a/one").c_str(), (src + "/b/two").c_str()), 0);
  ASSERT_EQ(link((src + "/a/one").c_str(), (src + "/three").c_str()), 0);

  // With CF_LINKDEST the three source names of one inode must land as three names of one
  // destination inode.
  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, CF_LINKDEST);
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "");
  struct stat a {
  }, b{}, c{};
  ASSERT_EQ(lstat((dst + "/src/a/one").c_str(), &a), 0);
  ASSERT_EQ(lstat((dst + "/src/b/two").c_str(), &b), 0);
  ASSERT_EQ(lstat((dst + "/src/three").c_str(), &c), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_ino, c.st_ino);
  EXPECT_EQ(a.st_nlink, 3u);
  // The data is written once, for the first name met; the other two names count as links, not
  // writes.
  EXPECT_EQ(r.total.writeFiles, 1);
  EXPECT_EQ(r.total.linkFiles, 2);
  EXPECT_EQ(WriteListing(dst + "/src", false, true), WriteListing(src, false, true));
}

// Replacing a linked file's names: every name ends up on the one new copy, and an older
// snapshot linked to the old copy keeps the old data.
TEST_F(WriterTest, LinkDestReplacesExistingNamesWithLinksToTheNewCopy) {
  ASSERT_TRUE(test::MakeTestDirs(src + "/b"));
  const std::string fresh = test::PatternBytes(300 * kKiB, 6);
  ASSERT_TRUE(test::WriteTestFile(src + "/one", fresh));
  ASSERT_EQ(link((src + "/one").c_str(), (src + "/b/two").c_str()), 0);
  ASSERT_TRUE(test::MakeTestDirs(dst + "/src/b"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/src/one", "old one"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/src/b/two", "old two"));
  // The snapshot shares the old destination inode with dst/src/one, so the test can see whether
  // the writer wrote into that inode or replaced it.
  ASSERT_EQ(link((dst + "/src/one").c_str(), tmp.Sub("snapshot").c_str()), 0);

  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, CF_LINKDEST);
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "");
  struct stat one {
  }, two{};
  ASSERT_EQ(lstat((dst + "/src/one").c_str(), &one), 0);
  ASSERT_EQ(lstat((dst + "/src/b/two").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  // A link count of 2, not 3, shows the snapshot no longer shares the inode of the new copy.
  EXPECT_EQ(one.st_nlink, 2u);
  EXPECT_TRUE(test::ReadTestFile(dst + "/src/b/two") == fresh);
  // The old inode was never written to: the snapshot still reads the old content.
  EXPECT_EQ(test::ReadTestFile(tmp.Sub("snapshot")), "old one");
}

// A diff run where the first name of a linked file is already up to date at the destination:
// the missing names become links to that copy, not fresh copies of the data.
TEST_F(WriterTest, LinkDestLinksMissingNamesToTheUpToDateCopy) {
  // Source and destination get the same content and mtime, so under BySizeDate the first name is
  // skipped as up to date.
  FileSpec def;
  def.content = test::PatternBytes(300 * kKiB, 4);
  def.mtimeNs = Ns(1600000000, 0);
  ASSERT_TRUE(test::MakeTestDirs(src + "/d"));
  ASSERT_TRUE(test::WriteTestFile(src + "/one", def));
  ASSERT_EQ(link((src + "/one").c_str(), (src + "/d/two").c_str()), 0);
  ASSERT_EQ(link((src + "/one").c_str(), (src + "/d/three").c_str()), 0);
  ASSERT_TRUE(test::MakeTestDirs(dst + "/src/d"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/src/one", def));

  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, CF_LINKDEST,
                              [](RunRequest* q) { q->overwrite = OverwriteRule::BySizeDate; });
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "");
  // One skip for "one"; two and three are made as links to that existing copy, so no data is
  // copied.
  EXPECT_EQ(r.total.skipFiles, 1);
  EXPECT_EQ(r.total.writeFiles, 0) << "no data copied again";
  EXPECT_EQ(r.total.linkFiles, 2);
  struct stat one {
  }, two{}, three{};
  ASSERT_EQ(lstat((dst + "/src/one").c_str(), &one), 0);
  ASSERT_EQ(lstat((dst + "/src/d/two").c_str(), &two), 0);
  ASSERT_EQ(lstat((dst + "/src/d/three").c_str(), &three), 0);
  EXPECT_EQ(two.st_ino, one.st_ino);
  EXPECT_EQ(three.st_ino, one.st_ino);
  EXPECT_EQ(one.st_nlink, 3u);
  EXPECT_TRUE(test::ReadTestFile(dst + "/src/d/two") == def.content);
}

TEST_F(WriterTest, AclCopiesOwnersXattrsAndAcls) {
  // chown to other users needs root, so the test is skipped rather than failed otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "owners can only be given by root";
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::MakeTestDir(src + "/d", 0750));
  ASSERT_TRUE(test::WriteTestFile(src + "/d/f", "with attributes"));
  ASSERT_TRUE(test::WriteTestFile(src + "/suid", std::string(70 * kKiB, 's')));
  // The first setxattr doubles as a probe: a file system without user xattrs skips the test.
  if (setxattr((src + "/d/f").c_str(), "user.color", "blue", 4, 0) != 0) {
    GTEST_SKIP() << "no user xattrs here";
  }
  ASSERT_EQ(setxattr((src + "/d").c_str(), "user.dirattr", "x", 1, 0), 0);
  ASSERT_EQ(chown((src + "/d/f").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chown((src + "/suid").c_str(), 4321, 0), 0);
  ASSERT_EQ(chmod((src + "/suid").c_str(), 04755), 0);
  ASSERT_EQ(test::RunCommand({"setfacl", "-m", "u:4242:r", src + "/d/f"}), 0);
  // A default ACL on the directory, besides the access ACL on d/f, so both kinds must survive the
  // copy.
  ASSERT_EQ(test::RunCommand({"setfacl", "-d", "-m", "g:4343:rx", src + "/d"}), 0);

  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, CF_ACL);
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "");
  // The listing with xattrs on covers owners, modes including setuid, xattrs and ACLs at once.
  EXPECT_EQ(WriteListing(dst + "/src", true), WriteListing(src, true));
}

TEST_F(WriterTest, WithoutAclSetuidIsNotCopied) {
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::WriteTestFile(src + "/suid", "x"));
  ASSERT_EQ(chmod((src + "/suid").c_str(), 04755), 0);
  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, 0);
  ASSERT_TRUE(r.ended) << r.errors;
  struct stat st {};
  ASSERT_EQ(stat((dst + "/src/suid").c_str(), &st), 0);
  // Without CF_ACL, 04755 lands as 0755: the setuid bit is dropped and the rest of the mode kept.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// ---------------------------------------------------------------------------------------------
// Failures

// A destination file whose copy failed must never look like a good copy.
void ExpectNoGoodLookingCopy(const std::string& srcFile, const std::string& dstFile) {
  // A leftover file fails the check only when its size and its mtime to the nanosecond both equal
  // the source's; a missing file passes.
  struct stat s {
  }, d{};
  ASSERT_EQ(stat(srcFile.c_str(), &s), 0);
  if (lstat(dstFile.c_str(), &d) != 0) return;  // gone: fine
  EXPECT_FALSE(d.st_size == s.st_size && d.st_mtim.tv_sec == s.st_mtim.tv_sec &&
               d.st_mtim.tv_nsec == s.st_mtim.tv_nsec)
      << dstFile << " looks like a good copy";
}

TEST_F(WriterTest, FullDiskFailsTheFileAndContinuesAboveAllowContFsize) {
  if (!test::CanMount()) GTEST_SKIP() << "needs a tmpfs";
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::MakeTestDir(tmp.Sub("mnt")));
  std::string why;
  // A 2 MiB tmpfs cannot hold the 3 MiB a_big, while b_small still fits.
  auto mount = test::TestMount::Tmpfs(tmp.Sub("mnt"), 2 * kMiB, &why);
  ASSERT_NE(mount, nullptr) << why;
  dst = tmp.Sub("mnt/dst");
  ASSERT_TRUE(test::WriteTestFile(src + "/a_big", test::PatternBytes(3 * kMiB, 3)));
  ASSERT_TRUE(test::WriteTestFile(src + "/b_small", "fits"));

  // Files of at least 1 MiB may fail without stopping the run.
  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, 0, [](RunRequest* q) {
    // a_big is 3 MiB, at least allowContFsize, so its failure fails only that file; with the base
    // request in the next test the same failure stops the run.
    q->allowContFsize = static_cast<int32_t>(kMiB);
  });
  ASSERT_TRUE(r.ended) << r.errors;
  // The failure comes from presizing the file, before any of its data is written; each error line
  // ends in CR LF.
  EXPECT_EQ(r.errors, "SetEndOfFile(No space left on device 28) : " + dst + "/src/a_big\r\n");
  EXPECT_FALSE(r.aborted);
  EXPECT_EQ(r.total.wErrFiles, 1);
  // The one file written is b_small.
  EXPECT_EQ(r.total.writeFiles, 1);
  EXPECT_EQ(test::ReadTestFile(dst + "/src/b_small"), "fits");
  ExpectNoGoodLookingCopy(src + "/a_big", dst + "/src/a_big");
}

TEST_F(WriterTest, FullDiskBelowAllowContFsizeStopsTheRun) {
  if (!test::CanMount()) GTEST_SKIP() << "needs a tmpfs";
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::MakeTestDir(tmp.Sub("mnt")));
  std::string why;
  auto mount = test::TestMount::Tmpfs(tmp.Sub("mnt"), 2 * kMiB, &why);
  ASSERT_NE(mount, nullptr) << why;
  dst = tmp.Sub("mnt/dst");
  ASSERT_TRUE(test::WriteTestFile(src + "/a_big", test::PatternBytes(3 * kMiB, 3)));
  ASSERT_TRUE(test::WriteTestFile(src + "/b_small", "fits"));

  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, 0);
  ASSERT_TRUE(r.ended) << r.errors;
  // The one line of the fatal error, and the run stopped by it.
  EXPECT_EQ(r.errors, "SetEndOfFile(No space left on device 28) : " + dst + "/src/a_big\r\n");
  // aborted is the difference from the test above: the same single error line, but the run stops.
  EXPECT_TRUE(r.aborted);
  EXPECT_EQ(r.total.wErrFiles, 1);
  ExpectNoGoodLookingCopy(src + "/a_big", dst + "/src/a_big");
}

struct WriteFaultCase {
  const char* name;
  test::FaultRule rule;
  // The expected error line is the whole of r.errors once '@' is replaced and "\r\n" added.
  const char* line;  // the error line's start; "@" stands for the failed file's path
};

void PrintTo(const WriteFaultCase& c, std::ostream* os) { *os << c.name; }

class WriterFaultTest : public test::RunDirsTest<::testing::TestWithParam<WriteFaultCase>> {};

TEST_P(WriterFaultTest, FailedFileIsReportedAndRemoved) {
  const WriteFaultCase& c = GetParam();
  ASSERT_TRUE(test::MakeTestDir(src));
  // One file, several requests: the fault hits the first write of its data.
  ASSERT_TRUE(test::WriteTestFile(src + "/a_file", test::PatternBytes(5 * kMiB + 7, 9)));
  ASSERT_TRUE(test::WriteTestFile(src + "/b_next", "after"));
  PosixFileSys base(PosixFileSysOptions{true});
  test::FaultFileSys fs(&base);
  fs.AddFault(c.rule);

  // The file is above allowContFsize, so even a full disk only fails the file.
  RunResult r = RunWriterCopy(
      &fs, src, dst, 0, [](RunRequest* q) { q->allowContFsize = static_cast<int32_t>(kMiB); });
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_FALSE(r.aborted);
  std::string want = c.line;
  size_t at = want.find('@');
  if (at != std::string::npos) want.replace(at, 1, dst + "/src/a_file");
  EXPECT_EQ(r.errors, want + "\r\n");
  EXPECT_EQ(r.total.wErrFiles, 1);
  EXPECT_EQ(r.total.errFiles, 1);
  EXPECT_EQ(test::ReadTestFile(dst + "/src/b_next"), "after");
  ExpectNoGoodLookingCopy(src + "/a_file", dst + "/src/a_file");
  struct stat st {};
  // The message is printed only when a_file still exists; the test expects the failed file
  // removed.
  EXPECT_NE(lstat((dst + "/src/a_file").c_str(), &st), 0) << "the partial file stays";
}

TEST_P(WriterFaultTest, FailedReplacementKeepsTheOldFile) {
  const WriteFaultCase& c = GetParam();
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::WriteTestFile(src + "/a_file", test::PatternBytes(5 * kMiB + 7, 9)));
  ASSERT_TRUE(test::WriteTestFile(src + "/b_next", "after"));
  ASSERT_TRUE(test::MakeTestDirs(dst + "/src"));
  FileSpec old;
  old.content = test::PatternBytes(300 * kKiB, 5);
  old.mode = 0640;
  old.mtimeNs = Ns(1500000000, 0);
  ASSERT_TRUE(test::WriteTestFile(dst + "/src/a_file", old));
  // The listing and the inode of the old file are taken before the run, to show afterwards that a
  // failed replacement touched neither.
  const std::string before = WriteListing(dst + "/src");
  struct stat was {};
  ASSERT_EQ(lstat((dst + "/src/a_file").c_str(), &was), 0);
  PosixFileSys base(PosixFileSysOptions{true});
  test::FaultFileSys fs(&base);
  fs.AddFault(c.rule);

  RunResult r = RunWriterCopy(
      &fs, src, dst, 0, [](RunRequest* q) { q->allowContFsize = static_cast<int32_t>(kMiB); });
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.total.wErrFiles, 1) << r.errors;
  EXPECT_EQ(test::ReadTestFile(dst + "/src/b_next"), "after");
  // b_next is removed first, since it was not there when before was taken.
  ASSERT_EQ(unlink((dst + "/src/b_next").c_str()), 0);
  EXPECT_EQ(WriteListing(dst + "/src"), before) << "the old file as it was, and nothing beside it";
  struct stat now {};
  ASSERT_EQ(lstat((dst + "/src/a_file").c_str(), &now), 0);
  // The same inode shows the old file was never replaced, not just rewritten with its old content.
  EXPECT_EQ(now.st_ino, was.st_ino);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriterFaultTest,
    ::testing::Values(WriteFaultCase{"WriteIoError",
                                     {test::FaultOp::kWrite, 2, test::FaultKind::kIoError, false},
                                     "WriteFileWait(Input/output error 5) : @"},
                      WriteFaultCase{
                          "ShortWrite",
                          {test::FaultOp::kWrite, 1, test::FaultKind::kShortTransfer, false},
                          "WriteFileWait2 : @"},
                      WriteFaultCase{"PresizeDiskFull",
                                     {test::FaultOp::kSize, 1, test::FaultKind::kNoSpace, false},
                                     "SetEndOfFile(No space left on device 28) : @"},
                      WriteFaultCase{"WriteDiskFull",
                                     {test::FaultOp::kWrite, 3, test::FaultKind::kNoSpace, false},
                                     "WriteFileWait(No space left on device 28) : @"}),
    test::CaseName());

// dst/src/f is a non-empty directory where the file goes; the writer must report EISDIR and leave
// keep in place.
TEST_F(WriterTest, DirectoryWhereAFileGoesIsACreateFileError) {
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::WriteTestFile(src + "/f", "data"));
  ASSERT_TRUE(test::MakeTestDirs(dst + "/src/f/keep"));
  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, 0);
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "CreateFile(Is a directory 21) : " + dst + "/src/f\r\n");
  EXPECT_EQ(r.total.wErrFiles, 1);
  struct stat st {};
  EXPECT_EQ(stat((dst + "/src/f/keep").c_str(), &st), 0) << "never removed with its contents";
}

TEST_F(WriterTest, FileWhereADirectoryGoesIsNeverEntered) {
  ASSERT_TRUE(test::MakeTestDir(src + ""));
  ASSERT_TRUE(test::MakeTestDir(src + "/d"));
  ASSERT_TRUE(test::WriteTestFile(src + "/d/child", "c"));
  ASSERT_TRUE(test::MakeTestDirs(dst + "/src"));
  // dst/src/d is a link to the temp root where the source has a directory; following it would put
  // child in tmp.
  ASSERT_TRUE(test::MakeTestSymlink(dst + "/src/d", tmp.Path()));

  RunResult r = RunWriterCopy(FileSys::Default(), src, dst, 0);
  ASSERT_TRUE(r.ended) << r.errors;
  // Only the CreateDirectory error is required; other lines may follow it.
  EXPECT_NE(r.errors.find("CreateDirectory("), std::string::npos) << r.errors;
  struct stat st {};
  EXPECT_NE(lstat(tmp.Sub("child").c_str(), &st), 0) << "written through a link";
  EXPECT_GE(r.total.wErrDirs, 1);
}

// ---------------------------------------------------------------------------------------------
// The hard-link table

TEST(LinkTableTest, LinksAreTakenUntilFewerThanTwoRemain) {
  LinkTable table;
  ASSERT_TRUE(table.Init(7));
  FileId id{1, 99};
  // Added with a count of 3: the name copied plus two more to link, so exactly two TakeLink calls
  // succeed, each giving back the first name.
  ASSERT_TRUE(table.Add(id, "a/one", 3));
  std::string rel;
  EXPECT_TRUE(table.TakeLink(id, &rel));
  EXPECT_EQ(rel, "a/one");
  EXPECT_TRUE(table.TakeLink(id, &rel));
  EXPECT_FALSE(table.TakeLink(id, &rel)) << "every expected link was made";
  // An id differing only in its first field is another file and finds nothing.
  EXPECT_FALSE(table.TakeLink(FileId{2, 99}, &rel));
  // The entry is gone once its links are used up, so the table is empty.
  EXPECT_EQ(table.Count(), 0u);
}

}  // namespace
}  // namespace trx
