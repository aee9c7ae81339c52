// Whole-file digests: real files on the test volumes against the outside tools' digests, the
// empty and link cases, the failures, and a FUSE file system that hands back other bytes than
// were written, which only a read that reaches the file system can see.
#include "engine/make_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "tests/engine/file_sys_fixture.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

// The first word of a command's output ("<hex>  <file>").
std::string ToolDigest(const std::string& command) {
  // If popen fails, out stays empty and so does the result, which then matches no digest.
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out.substr(0, out.find(' '));
}

// Gives the same bytes for the same size on every call. It uses a fixed-seed linear congruential
// step and keeps bits 16 to 23 of each state.
std::string Content(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string OutputHex(const Digest& d) { return DigestHex(d.Output(), d.Size()); }

class MakeDigestTest : public test::FileSysTest {
 protected:
  // Uses posixFs unless a wrapping file system is passed in, and builds a fresh queue with
  // MakeIoQueue(8) on every call.
  bool Digest(std::string_view name, int64_t size, bool isLink, const DigestReadOpts& opts,
              trx::Digest* digest, DigestReadResult* result, FileSys* fs = nullptr) {
    if (fs == nullptr) fs = posixFs.get();
    std::unique_ptr<IoQueue> queue = fs->MakeIoQueue(8);
    return MakeDigest(fs, queue.get(), rootDir, name, size, isLink, opts, digest, result);
  }
};

TEST_P(MakeDigestTest, MatchesTheOutsideToolsInChunksInFlight) {
  // Not a multiple of the chunk, nor of the sector: the last read meets the end of the file.
  const size_t size = 3 * 1024 * 1024 + 12345;
  ASSERT_TRUE(test::WriteTestFile(PathOf("big"), Content(size)));
  struct Tool {
    int id;
    std::string command;
  };
  const Tool tools[] = {{kDigestXxh3, "xxhsum -H2 "}, {kDigestSha256, "sha256sum "}};
  DigestReadOpts opts;
  opts.chunkSize = 256 * 1024;
  opts.maxInFlight = 4;
  for (const Tool& t : tools) {
    SCOPED_TRACE(t.command);
    trx::Digest digest;
    ASSERT_TRUE(digest.Init(t.id));
    FileSys* fs = posixFs.get();
    std::unique_ptr<IoQueue> queue = fs->MakeIoQueue(8);
    DigestReadResult result;
    ASSERT_TRUE(MakeDigest(fs, queue.get(), rootDir, "big", size, false, opts, &digest, &result))
        << SysErrText(result.err);
    EXPECT_EQ(OutputHex(digest), ToolDigest(t.command + PathOf("big")));
    EXPECT_EQ(result.bytes, static_cast<int64_t>(size));
    // The in-flight peak is checked only for an asynchronous queue, where it must reach
    // maxInFlight.
    if (queue->IsAsync()) {
      EXPECT_EQ(queue->Stats().maxInFlight, 4u);
    }
  }
}

TEST_P(MakeDigestTest, EmptyFilesAndLinksAndFailures) {
  ASSERT_TRUE(test::WriteTestFile(PathOf("f"), Content(100000)));
  ASSERT_EQ(symlink("f", PathOf("l").c_str()), 0);
  const std::string emptyXxh3 = "99aa06d3014798d86001c324468d497f";
  // The expected digest of f comes from the outside tool, not from the code under test.
  const std::string fileXxh3 = ToolDigest("xxhsum -H2 " + PathOf("f"));
  trx::Digest digest;
  ASSERT_TRUE(digest.Init(kDigestXxh3));
  DigestReadOpts opts;
  DigestReadResult result;

  // Size 0 and a link kept as a link give the empty digest without opening anything.
  EXPECT_TRUE(Digest("missing", 0, false, opts, &digest, &result));
  EXPECT_EQ(OutputHex(digest), emptyXxh3);
  EXPECT_TRUE(Digest("l", 100000, true, opts, &digest, &result));
  EXPECT_EQ(OutputHex(digest), emptyXxh3);
  DigestReadOpts follow = opts;
  follow.followLinks = true;
  EXPECT_TRUE(Digest("l", 100000, true, follow, &digest, &result));
  EXPECT_EQ(OutputHex(digest), fileXxh3);

  // After a failure, the digest's output reads as 32 zero hex digits, and each failing case checks
  // for that.
  const std::string zeros(32, '0');
  // A nonzero size makes it open the file, which does not exist.
  EXPECT_FALSE(Digest("missing", 5, false, opts, &digest, &result));
  EXPECT_EQ(result.err.cls, ErrClass::kNotFound);
  EXPECT_EQ(OutputHex(digest), zeros);

  // The file holds 100000 bytes, so the expected 99999 is reported as a size change.
  EXPECT_FALSE(Digest("f", 99999, false, opts, &digest, &result));
  EXPECT_TRUE(result.sizeChanged);
  EXPECT_EQ(OutputHex(digest), zeros);

  // The third read cannot be started; the digest object is usable again afterwards.
  test::FaultFileSys faulty(posixFs.get());
  faulty.AddFault({test::FaultOp::kRead, 3, test::FaultKind::kIoError, false});
  DigestReadOpts small = opts;
  // At 16384 bytes a read, 100000 bytes take seven reads: six full ones and one of 1696. So a
  // third read is reached.
  small.chunkSize = 16384;
  EXPECT_FALSE(Digest("f", 100000, false, small, &digest, &result, &faulty));
  EXPECT_EQ(result.err.code, EIO);
  EXPECT_TRUE(result.waitFailed);  // reported at completion, as the system does
  EXPECT_EQ(OutputHex(digest), zeros);

  // The flag is already set when the call starts, so the call returns false.
  std::atomic<int32_t> aborted{1};
  DigestReadOpts stopped = small;
  stopped.aborted = &aborted;
  EXPECT_FALSE(Digest("f", 100000, false, stopped, &digest, &result));

  // After the three failures above, the same digest object gives the tool's digest again.
  EXPECT_TRUE(Digest("f", 100000, false, small, &digest, &result));
  EXPECT_EQ(OutputHex(digest), fileXxh3);
}

// Runs every test above once for each volume setup listed.
INSTANTIATE_TEST_SUITE_P(Volumes, MakeDigestTest,
                         testing::Values(test::FsParam{test::VolumeKind::kTmpfs, true},
                                         test::FsParam{test::VolumeKind::kExt4, true},
                                         test::FsParam{test::VolumeKind::kExt4, false},
                                         test::FsParam{test::VolumeKind::kExt4Sector4k, true}),
                         test::FsParamName);

// The FUSE file system of the tests (built beside this binary), mounted for one test.
class FlipMount {
 public:
  // Looks for trx_eio_fuse beside the running test binary. If it is missing, or /dev/fuse is not
  // usable, nothing is mounted and Mounted() stays false.
  FlipMount(const std::string& backing, const std::string& point, bool noDirect) {
    char self[4096];
    // readlink adds no terminating NUL, which is why one byte is kept free and set below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return;
    self[n] = '\0';
    std::string helper = std::string(self);
    helper = helper.substr(0, helper.rfind('/')) + "/trx_eio_fuse";
    if (access(helper.c_str(), X_OK) != 0 || access("/dev/fuse", R_OK | W_OK) != 0) return;
    // Every path is wrapped in single quotes for the shell. --no-direct is added only in the pass
    // where O_DIRECT is refused.
    std::string command = "'" + helper + "' --flip f " + (noDirect ? "--no-direct " : "") + "'" +
                          backing + "' '" + point + "' 2>/dev/null";
    // mountedAt is set only when the helper exits with 0, so the destructor unmounts only what was
    // actually mounted.
    if (std::system(command.c_str()) == 0) mountedAt = point;
  }
  ~FlipMount() {
    if (mountedAt.empty()) return;
    // Tries fusermount3 first and falls back to a lazy umount.
    std::string command = "fusermount3 -u '" + mountedAt + "' 2>/dev/null || umount -l '" +
                          mountedAt + "' 2>/dev/null";
    (void)std::system(command.c_str());
  }
  bool Mounted() const { return !mountedAt.empty(); }

 private:
  std::string mountedAt;
};

TEST(MakeDigestDeviceTest, SeesWhatTheFileSystemReturnsNotTheCache) {
  for (bool noDirect : {false, true}) {
    SCOPED_TRACE(noDirect ? "O_DIRECT refused" : "O_DIRECT accepted");
    test::TempDir tmp;
    ASSERT_EQ(mkdir(tmp.Sub("back").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(tmp.Sub("mnt").c_str(), 0755), 0);
    FlipMount mount(tmp.Sub("back"), tmp.Sub("mnt"), noDirect);
    // GTEST_SKIP returns from the whole test, so the second pass is skipped as well.
    if (!mount.Mounted()) GTEST_SKIP() << "needs /dev/fuse and the trx_eio_fuse helper";

    const std::string data = Content(3 * 65536 + 100);
    std::string flipped = data;
    // Only the first byte is inverted. The test expects reads of f through the mount to return
    // these bytes, so flippedXxh3 is taken from a plain file that holds them.
    flipped[0] = static_cast<char>(flipped[0] ^ 0xff);
    ASSERT_TRUE(test::WriteTestFile(tmp.Sub("flipped"), flipped));
    const std::string flippedXxh3 = ToolDigest("xxhsum -H2 " + tmp.Sub("flipped"));

    FileSys* fs = FileSys::Default();
    DirHandle dir;
    ASSERT_TRUE(fs->OpenDir(DirHandle::Cwd(), tmp.Sub("mnt"), false, &dir, nullptr));
    std::unique_ptr<IoQueue> queue = fs->MakeIoQueue(4);
    trx::Digest digest;
    ASSERT_TRUE(digest.Init(kDigestXxh3));
    // Both read paths must show the flipped bytes, not the written bytes the cache may hold.
    for (bool osBuffered : {false, true}) {
      SCOPED_TRACE(osBuffered ? "read through the cache" : "unbuffered");
      // Written through the mount: with a page cache, the written bytes stay cached.
      {
        // The file is rewritten on each pass, and trunc drops the previous contents.
        std::ofstream out(tmp.Sub("mnt/f"), std::ios::binary | std::ios::trunc);
        out << data;
      }
      // The backing file holds the bytes exactly as written, unflipped.
      ASSERT_EQ(test::ReadTestFile(tmp.Sub("back/f")), data);
      DigestReadOpts opts;
      opts.chunkSize = 65536;
      opts.maxInFlight = 4;
      opts.osBuffered = osBuffered;
      DigestReadResult result;
      ASSERT_TRUE(MakeDigest(fs, queue.get(), dir, "f", static_cast<int64_t>(data.size()), false,
                             opts, &digest, &result))
          << SysErrText(result.err);
      EXPECT_EQ(OutputHex(digest), flippedXxh3);
    }
  }
}

}  // namespace
}  // namespace trx
