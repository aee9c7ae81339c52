// What whole runs leave at the destination: against destinations that already hold something
// else where an entry goes (a directory where a file goes, a file where a directory goes, a link
// where a file goes) under each copy command; what a copy keeps of a sparse source; and sources
// that change or fail while they are read, under each error policy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/byte_units.h"
#include "engine/engine.h"
#include "tests/support/case_name.h"
#include "tests/support/engine_harness.h"
#include "tests/support/fault_file_sys.h"
#include "tests/support/growing_file_sys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

using test::RunResult;

// Copies the directory src itself into dst (dst/<name of src>).
RunResult RunCopy(CopyMode mode, OverwriteRule rule, const std::string& src, const std::string& dst,
                  FileSys* fs = FileSys::Default(), uint32_t errorPolicy = IgnoreErrors) {
  RunRequest r = test::BaseRequest(mode, rule, 0, 16);
  r.errorPolicy = errorPolicy;
  return test::RunToEnd(fs, r, {src + "/"}, {dst + "/"});
}

std::string Listing(const std::string& root) { return test::TreeText(root, {.owner = false}); }

// ---------------------------------------------------------------------------------------------
// Destination states under each copy command

struct Command {
  const char* name;
  CopyMode mode;
  OverwriteRule rule;
};

constexpr Command kCommands[] = {
    {"noexist_only", CopyMode::Copy, OverwriteRule::NoOverwrite},
    {"diff", CopyMode::Copy, OverwriteRule::BySizeDate},
    {"update", CopyMode::Copy, OverwriteRule::ByNewer},
    {"force_copy", CopyMode::Copy, OverwriteRule::Always},
    {"exist_diff", CopyMode::Exist, OverwriteRule::BySizeDate},
    {"exist_update", CopyMode::Exist, OverwriteRule::ByNewer},
};
constexpr int kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

enum class Outcome {
  kCopied,  // the entry at the destination is now the source's file
  kKept,    // the destination is left as it was, without an error
  kError,   // the destination is left as it was, with the case's error line
};

constexpr int64_t kSourceTime = 1600000000LL * 1000000000LL;

struct StateCase {
  const char* name;
  // Builds the source tree src and what the destination already holds (dstSrc = dst/src).
  void (*build)(const std::string& src, const std::string& dstSrc, const std::string& outside);
  const char* entry;  // the entry in question, relative to src
  Outcome outcome[kCommandCount];
  const char* errorLines;  // one per failed entry, "@" = the destination path of the entry
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

void SourceFile(const std::string& path) {
  test::FileSpec def;
  def.content = "source data";
  def.mtimeNs = kSourceTime;
  ASSERT_TRUE(test::WriteTestFile(path, def));
}

void DirWhereFile(const std::string& src, const std::string& dstSrc, const std::string&) {
  ASSERT_NO_FATAL_FAILURE(SourceFile(src + "/f"));
  ASSERT_TRUE(test::MakeTestDirs(dstSrc + "/f"));
  ASSERT_TRUE(test::WriteTestFile(dstSrc + "/f/keep", "keep"));
}

void FileWhereDir(const std::string& src, const std::string& dstSrc, const std::string&) {
  ASSERT_TRUE(test::MakeTestDirs(src + "/d"));
  ASSERT_NO_FATAL_FAILURE(SourceFile(src + "/d/child"));
  ASSERT_TRUE(test::MakeTestDirs(dstSrc));
  ASSERT_TRUE(test::WriteTestFile(dstSrc + "/d", "a file, not a directory"));
}

void LinkWhereFile(const std::string& src, const std::string& dstSrc, const std::string& outside) {
  ASSERT_NO_FATAL_FAILURE(SourceFile(src + "/f"));
  ASSERT_TRUE(test::MakeTestDirs(dstSrc));
  ASSERT_TRUE(test::MakeTestSymlink(dstSrc + "/f", outside));
}

using O = Outcome;

// Columns: noexist_only, diff, update, force_copy, exist_diff, exist_update.
const StateCase kStates[] = {
    // Never removed with its contents; "never overwrite" leaves it alone.
    {"DirectoryWhereAFileGoes",
     DirWhereFile,
     "f",
     {O::kKept, O::kError, O::kError, O::kError, O::kError, O::kError},
     "CreateFile(Is a directory 21) : @"},
    // Never replaced; the Exist commands make no directories, so nothing is wanted there.
    {"FileWhereADirectoryGoes",
     FileWhereDir,
     "d",
     {O::kError, O::kError, O::kError, O::kError, O::kKept, O::kKept},
     "CreateDirectory(Not a directory 20) : @\n"
     "CreateFile(Not a directory 20) : @/child"},  // the children fail on their own
    // A link never stands in for a file: it is replaced, never written through.
    {"LinkWhereAFileGoes",
     LinkWhereFile,
     "f",
     {O::kCopied, O::kCopied, O::kCopied, O::kCopied, O::kCopied, O::kCopied},
     ""},
};

class DestStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(DestStateTest, EachCopyCommandGivesItsResult) {
  const StateCase& c = GetParam();
  for (int i = 0; i < kCommandCount; ++i) {
    const Command& cmd = kCommands[i];
    SCOPED_TRACE(cmd.name);
    test::TempDir tmp;
    std::string src = tmp.Sub("src");
    std::string dst = tmp.Sub("dst");
    std::string outside = tmp.Sub("outside");
    ASSERT_TRUE(test::MakeTestDir(src));
    ASSERT_TRUE(test::WriteTestFile(outside, "must stay"));
    ASSERT_NO_FATAL_FAILURE(c.build(src, dst + "/src", outside));
    std::string before = Listing(dst);

    RunResult r = RunCopy(cmd.mode, cmd.rule, src, dst);
    ASSERT_TRUE(r.ended) << r.errors;
    EXPECT_EQ(test::ReadTestFile(outside), "must stay");
    std::string at = dst + "/src/" + c.entry;
    switch (c.outcome[i]) {
      case Outcome::kCopied: {
        EXPECT_EQ(r.errors, "");
        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(test::ReadTestFile(at), test::ReadTestFile(src + "/" + c.entry));
        EXPECT_EQ(r.total.writeFiles, 1);
        break;
      }
      case Outcome::kKept:
        EXPECT_EQ(r.errors, "");
        EXPECT_EQ(Listing(dst), before);
        EXPECT_EQ(r.total.errFiles + r.total.errDirs, 0);
        break;
      case Outcome::kError: {
        std::string want;
        int lines = 0;
        for (const char* p = c.errorLines; *p != '\0'; ++p) {
          if (*p == '@') {
            want += at;
          } else if (*p == '\n') {
            want += "\r\n";
            ++lines;
          } else {
            want += *p;
          }
        }
        EXPECT_EQ(r.errors, want + "\r\n");
        EXPECT_EQ(Listing(dst), before);
        EXPECT_EQ(r.total.errFiles + r.total.errDirs, lines + 1);
        break;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(States, DestStateTest, ::testing::ValuesIn(kStates), test::CaseName());

// ---------------------------------------------------------------------------------------------
// Sparse files

class DestSparseTest : public test::RunDirsTest<> {};

// The copy of a sparse file keeps its holes: no more blocks than the source's data needs.
TEST_F(DestSparseTest, SparseFileStaysSparse) {
  ASSERT_TRUE(test::MakeTestDir(src));
  test::FileSpec def;
  def.content = test::PatternBytes(100000, 7);
  def.size = 64 * kMiB + 123;
  def.sparse = true;
  ASSERT_TRUE(test::WriteTestFile(src + "/sparse", def));
  struct stat s {};
  ASSERT_EQ(stat((src + "/sparse").c_str(), &s), 0);
  if (s.st_blocks * 512 >= s.st_size) GTEST_SKIP() << "this file system made no hole";

  RunResult r = RunCopy(CopyMode::Copy, OverwriteRule::Always, src, dst);
  ASSERT_TRUE(r.ended) << r.errors;
  EXPECT_EQ(r.errors, "");
  EXPECT_EQ(r.total.writeTrans, 64 * kMiB + 123) << "holes count as bytes written";
  struct stat d {};
  ASSERT_EQ(stat((dst + "/src/sparse").c_str(), &d), 0);
  EXPECT_EQ(d.st_size, s.st_size);
  // The data (100000 bytes) and a little rounding, nowhere near 64 MiB.
  EXPECT_LE(d.st_blocks * 512, 4 * kMiB) << "the holes were filled";
  EXPECT_TRUE(test::ReadTestFile(dst + "/src/sparse") == test::ReadTestFile(src + "/sparse"));
}

// ---------------------------------------------------------------------------------------------
// Sources that change or fail while read

struct ChangeCase {
  const char* name;
  bool grow;             // the source grows once its reading has begun
  test::FaultRule rule;  // otherwise this read fault
  uint32_t policy;
  const char* line;  // the error line, "@" = the source file
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class SourceChangeTest : public test::RunDirsTest<::testing::TestWithParam<ChangeCase>> {};

// The file fails with its error line; under IgnoreErrors the run goes on, under AutoStop it
// stops; and the old destination copy is never left under the source's size and time.
TEST_P(SourceChangeTest, FailedFileNeverLooksCopied) {
  const ChangeCase& c = GetParam();
  constexpr int64_t kSize = 5 * kMiB + 7;
  test::FileSpec def;
  def.content = test::PatternBytes(kSize, 11);
  def.mtimeNs = kSourceTime;
  ASSERT_TRUE(test::MakeTestDir(src));
  ASSERT_TRUE(test::WriteTestFile(src + "/a_file", def));
  ASSERT_TRUE(test::WriteTestFile(src + "/b_next", "after"));
  // An older copy of the same size is there, so a half-done copy could pass for a good one.
  test::FileSpec old;
  old.content = test::PatternBytes(kSize, 12);
  old.mtimeNs = kSourceTime - 3600LL * 1000000000LL;
  ASSERT_TRUE(test::MakeTestDirs(dst + "/src"));
  ASSERT_TRUE(test::WriteTestFile(dst + "/src/a_file", old));

  test::GrowingFileSys growing(FileSys::Default(), src + "/a_file");
  test::FaultFileSys faulty(FileSys::Default());
  if (!c.grow) faulty.AddFault(c.rule);
  FileSys* fs = c.grow ? static_cast<FileSys*>(&growing) : &faulty;
  RunResult r = RunCopy(CopyMode::Copy, OverwriteRule::BySizeDate, src, dst, fs, c.policy);
  ASSERT_TRUE(r.ended) << r.errors;

  std::string line = c.line;
  line.replace(line.find('@'), 1, src + "/a_file");
  EXPECT_EQ(r.errors.substr(0, line.size() + 2), line + "\r\n") << r.errors;
  EXPECT_EQ(r.total.rErrFiles, 1);
  EXPECT_EQ(r.aborted, (c.policy & AutoStop) != 0);
  if ((c.policy & AutoStop) == 0) {
    EXPECT_EQ(r.errors, line + "\r\n");
    EXPECT_EQ(test::ReadTestFile(dst + "/src/b_next"), "after") << "the run went on";
  }
  struct stat s {
  }, d{};
  ASSERT_EQ(stat((src + "/a_file").c_str(), &s), 0);
  if (lstat((dst + "/src/a_file").c_str(), &d) == 0 && d.st_size == s.st_size &&
      d.st_mtim.tv_sec == s.st_mtim.tv_sec && d.st_mtim.tv_nsec == s.st_mtim.tv_nsec) {
    EXPECT_TRUE(test::ReadTestFile(dst + "/src/a_file") == test::ReadTestFile(src + "/a_file"))
        << "wrong bytes under the source's size and time";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceChangeTest,
    ::testing::Values(ChangeCase{"Grows", true, {}, IgnoreErrors, "ReadFile(file is modified) : @"},
                      ChangeCase{"Shrinks",
                                 false,
                                 {test::FaultOp::kRead, 2, test::FaultKind::kShortTransfer, false},
                                 IgnoreErrors,
                                 "ReadFile(file is modified) : @"},
                      ChangeCase{"ReadErrorGoesOn",
                                 false,
                                 {test::FaultOp::kRead, 2, test::FaultKind::kIoError, false},
                                 IgnoreErrors,
                                 "ReadFile(Input/output error 5) : @"},
                      ChangeCase{"ReadErrorStops",
                                 false,
                                 {test::FaultOp::kRead, 2, test::FaultKind::kIoError, false},
                                 AutoStop,
                                 "ReadFile(Input/output error 5) : @"}),
    test::CaseName());

}  // namespace
}  // namespace trx
