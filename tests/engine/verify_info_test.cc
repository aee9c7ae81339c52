// The verify information: the record's exact text, reading it back, the records that must not
// parse, and storing it on files of the test volumes.
#include "engine/verify_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "tests/engine/file_sys_fixture.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

// 2024-05-01 09:30:00 and 2024-04-30 12:00:00 UTC as file times.
constexpr int64_t kNow = 133590294000000000;
constexpr int64_t kMtime = 133589520000000000;

// Builds recognizable digest bytes that step by 17 and wrap modulo 256. For example, Bytes(16,
// 0xf0) starts 0xf0, 0x01, 0x12.
std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * 17);
  return b;
}

TEST(VerifyInfoTest, RecordTextInLocalTime) {
  // The POSIX rule JST-9 puts local time nine hours ahead of UTC, so 09:30 UTC prints as 18:30 and
  // the file time of 12:00 UTC prints as 21:00.
  ScopedTz tz("JST-9");
  std::vector<uint8_t> expected = Bytes(16, 0x01);
  std::vector<uint8_t> actual = Bytes(16, 0xf0);
  EXPECT_EQ(FormatVerifyInfo(true, kNow, kMtime, 1234, kDigestXxh3, expected.data(), nullptr),
            "{done=20240501-183000(0x1da9baa234f5c00), ftime=20240430-210000(0x1da9af5ed50a000), "
            "size=1234, xxh3=" +
                DigestHex(expected.data(), 16) + "}");
  // An error record starts with "error=" and puts both digests inside xxh3(src=..., dst=...); a
  // size of zero is still written out.
  EXPECT_EQ(FormatVerifyInfo(false, kNow, kMtime, 0, kDigestXxh3, expected.data(), actual.data()),
            "{error=20240501-183000(0x1da9baa234f5c00), ftime=20240430-210000(0x1da9af5ed50a000), "
            "size=0, xxh3(src=" +
                DigestHex(expected.data(), 16) + ", dst=" + DigestHex(actual.data(), 16) + ")}");
}

TEST(VerifyInfoTest, DoneRecordsReadBackForEveryStoredAlgorithm) {
  // MD5 is left out of this list, since an md5 record is among those that must not parse.
  for (int id : {kDigestSha1, kDigestSha256, kDigestXxh64, kDigestXxh3, kDigestSha512,
                 kDigestSha3_256, kDigestSha3_512}) {
    SCOPED_TRACE(DigestName(id));
    // Seeding with the id gives every algorithm a different digest of its own size.
    std::vector<uint8_t> digest = Bytes(DigestSize(id), static_cast<uint8_t>(id));
    // This size does not fit in 32 bits, so the round trip checks that size is carried in 64 bits.
    std::string text =
        FormatVerifyInfo(true, kNow, kMtime, 98765432109, id, digest.data(), nullptr);
    VerifyInfo info;
    ASSERT_TRUE(ParseVerifyInfo(text, &info)) << text;
    EXPECT_EQ(info.doneTime, kNow);
    EXPECT_EQ(info.mtime, kMtime);
    EXPECT_EQ(info.size, 98765432109);
    EXPECT_EQ(info.algorithm, id);
    EXPECT_EQ(0, std::memcmp(info.digest, digest.data(), digest.size()));
  }
}

TEST(VerifyInfoTest, RecordsThatDoNotParse) {
  // Thirty-two hex characters fit a 16-byte xxh3 digest; the short and long cases below differ
  // from that length.
  const std::string xxh3 = "xxh3=" + std::string(32, 'a');
  std::vector<uint8_t> d = Bytes(16, 0);
  struct Case {
    const char* why;
    std::string text;
  };
  // Error records and md5 records are refused even though the formatter writes them. The last case
  // is 1 + 5 + 32 + 1 + 500 + 1 = 540 bytes.
  const Case cases[] = {
      {"error record", FormatVerifyInfo(false, kNow, kMtime, 5, kDigestXxh3, d.data(), d.data())},
      {"md5 record", FormatVerifyInfo(true, kNow, kMtime, 5, kDigestMd5, d.data(), nullptr)},
      {"no digest item", "{done=x(0x10), ftime=y(0x20), size=5}"},
      {"no braces", "done=x(0x10), " + xxh3},
      {"no closing brace", "{done=x(0x10), " + xxh3},
      {"empty", ""},
      {"done without 0x", "{done=20240501-093000, " + xxh3 + "}"},
      {"ftime without 0x", "{ftime=20240501-093000(1da), " + xxh3 + "}"},
      {"size not decimal", "{size=12a, " + xxh3 + "}"},
      {"digest too short", "{xxh3=" + std::string(31, 'a') + "}"},
      {"digest too long", "{xxh3=" + std::string(34, 'a') + "}"},
      {"digest not hex", "{xxh3=" + std::string(31, 'a') + "g}"},
      {"longer than 512 bytes", "{" + xxh3 + "," + std::string(500, ' ') + "}"},
  };
  for (const Case& c : cases) {
    VerifyInfo info;
    EXPECT_FALSE(ParseVerifyInfo(c.text, &info)) << c.why << ": " << c.text;
  }
  // Unknown items and spaces are skipped; missing times and size stay unset.
  VerifyInfo info;
  ASSERT_TRUE(ParseVerifyInfo("{note=hello,   " + xxh3 + "}", &info));
  EXPECT_EQ(info.algorithm, kDigestXxh3);
  EXPECT_EQ(info.size, -1);
  EXPECT_EQ(info.doneTime, 0);
}

// Runs each test on every volume kind listed in the instantiation at the end.
class VerifyInfoFileTest : public test::FileSysTest {};

TEST_P(VerifyInfoFileTest, WrittenRecordReadsBackAndKeepsModeAndTime) {
  ASSERT_TRUE(test::WriteTestFile(PathOf("a"), "data"));
  ASSERT_EQ(chmod(PathOf("a").c_str(), 0444), 0);
  // Only the modification time is set, to a whole-second-plus-nanoseconds value, so any change
  // made by the write would show.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, PathOf("a").c_str(), times, 0), 0);

  SysErr err;
  std::string record;
  // Before any write there is no attribute, and that is reported as not found rather than as a
  // generic failure.
  EXPECT_FALSE(ReadVerifyInfo(posixFs.get(), rootDir, "a", &record, &err));
  EXPECT_EQ(err.cls, ErrClass::kNotFound);

  std::vector<uint8_t> d = Bytes(16, 3);
  std::string text = FormatVerifyInfo(true, kNow, kMtime, 4, kDigestXxh3, d.data(), nullptr);
  // The file is read-only (0444), yet the write succeeds, and the stat below finds its mode and
  // modification time unchanged.
  ASSERT_TRUE(WriteVerifyInfo(posixFs.get(), rootDir, "a", text, &err)) << SysErrText(err);
  ASSERT_TRUE(ReadVerifyInfo(posixFs.get(), rootDir, "a", &record, &err)) << SysErrText(err);
  EXPECT_EQ(record, text);

  struct stat st;
  ASSERT_EQ(stat(PathOf("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);

  // A longer value left by someone else is read cut to the parsed size.
  std::string longValue(700, 'x');
  // The attribute is written directly, bypassing WriteVerifyInfo, so its length is not bounded by
  // the formatter.
  ASSERT_EQ(setxattr(PathOf("a").c_str(), kVerifyInfoAttr, longValue.data(), longValue.size(), 0),
            0);
  ASSERT_TRUE(ReadVerifyInfo(posixFs.get(), rootDir, "a", &record, &err));
  // Reading returns only the first kVerifyInfoMax bytes rather than failing.
  EXPECT_EQ(record, longValue.substr(0, kVerifyInfoMax));
}

TEST_P(VerifyInfoFileTest, FailedWritePutsTheModeBackAndNeverFollowsLinks) {
  ASSERT_TRUE(test::WriteTestFile(PathOf("a"), "data"));
  ASSERT_EQ(chmod(PathOf("a").c_str(), 0400), 0);
  ASSERT_EQ(symlink("a", PathOf("l").c_str()), 0);

  test::FaultFileSys faulty(posixFs.get());
  // The kExtra operation fails with EIO, and that error must reach the caller's err.
  faulty.AddFault({test::FaultOp::kExtra, 1, test::FaultKind::kIoError, true});
  SysErr err;
  EXPECT_FALSE(WriteVerifyInfo(&faulty, rootDir, "a", "{x}", &err));
  EXPECT_EQ(err.code, EIO);
  struct stat st;
  ASSERT_EQ(stat(PathOf("a").c_str(), &st), 0);
  // Even after the failed write, the mode is 0400 again.
  EXPECT_EQ(st.st_mode & 07777, 0400u);

  // l is a symlink to a, and writing through it is refused.
  EXPECT_FALSE(WriteVerifyInfo(posixFs.get(), rootDir, "l", "{x}", &err));
  char value[8];
  // The target has no attribute, which shows nothing reached it through the link.
  EXPECT_LT(getxattr(PathOf("a").c_str(), kVerifyInfoAttr, value, sizeof value), 0);
}

// The same file tests run on a tmpfs volume and an ext4 volume.
INSTANTIATE_TEST_SUITE_P(Volumes, VerifyInfoFileTest,
                         testing::Values(test::FsParam{test::VolumeKind::kTmpfs, false},
                                         test::FsParam{test::VolumeKind::kExt4, false}),
                         test::FsParamName);

}  // namespace
}  // namespace trx
