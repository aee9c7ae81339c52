// Path-list files: the encodings told by their byte-order marks, the lines taken as paths,
// and the reason given for a file that cannot be used.
#include "frontend/path_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/path_array.h"

namespace trx {
namespace {

// Each test gets a fresh directory from mkdtemp. Files made in it are recorded in made so that
// TearDown can delete them before removing the directory.
class PathListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trx-path-list-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern in place, so dir takes the real name; a failed ASSERT
    // here ends the test before it runs.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // rmdir fails on a directory that is not empty, so every recorded file is unlinked first;
    // entries not in made (the sub directory) must be removed by the test itself.
    for (const std::string& name : made) unlink(name.c_str());
    rmdir(dir.c_str());
  }
  std::string Write(const std::string& bytes) {
    // Names are list0, list1, … from the count made so far, so each Write in a test makes a
    // distinct file.
    std::string name = dir + "/list" + std::to_string(made.size());
    // Binary mode writes the bytes unchanged; the temporary stream is flushed and closed at the
    // end of the statement, before the name is used.
    std::ofstream(name, std::ios::binary) << bytes;
    made.push_back(name);
    return name;
  }

  std::string dir;
  std::vector<std::string> made;
};

// "a" and "b\xC3\xA9" (b, e acute) in UTF-16 of either byte order.
const std::string kLe("a\0\n\0b\0\xE9\0", 8);
const std::string kBe("\0a\0\n\0b\0\xE9", 8);

struct ListCase {
  const char* label;
  std::string bytes;
  // The caller's hint about the list's encoding; the cases show that a byte-order mark wins over
  // it in either direction.
  bool utf16;
  std::vector<std::string> paths;  // empty: refused with reason
  const char* reason;
};

TEST_F(PathListTest, DecodesByTheMarkAndSkipsBlankLines) {
  const ListCase cases[] = {
      {"UTF-16LE mark", "\xFF\xFE" + kLe, true, {"a", "b\xC3\xA9"}, ""},
      {"UTF-16BE mark", "\xFE\xFF" + kBe, true, {"a", "b\xC3\xA9"}, ""},
      {"UTF-16 without mark is little-endian", kLe, true, {"a", "b\xC3\xA9"}, ""},
      {"UTF-8 mark in a UTF-16 list",
       "\xEF\xBB\xBF"
       "a\nb\xC3\xA9",
       true,
       {"a", "b\xC3\xA9"},
       ""},
      {"UTF-8 mark",
       "\xEF\xBB\xBF"
       "a\r\nb\xC3\xA9\r\n",
       false,
       {"a", "b\xC3\xA9"},
       ""},
      {"UTF-16BE mark in an 8-bit list", "\xFE\xFF" + kBe, false, {"a", "b\xC3\xA9"}, ""},
      {"UTF-16LE mark in an 8-bit list", "\xFF\xFE" + kLe, false, {"a", "b\xC3\xA9"}, ""},
      {"blank and whitespace-only lines", "\n  \r\n\t\na\n \t \n b \n", false, {"a", " b "}, ""},
      {"only whitespace", " \r\n\t\n", false, {}, "holds no path"},
      {"empty", "", false, {}, "holds no path"},
      {"mark only", "\xFE\xFF", true, {}, "holds no path"},
      {"odd UTF-16 length",
       std::string("\xFF\xFE"
                   "a\0b",
                   5),
       true,
       {},
       "odd length for UTF-16"},
      {"lone surrogate", std::string("\xFF\xFE\x00\xD8", 4), true, {}, "malformed UTF-16"},
      {"NUL byte", std::string("a\0b\n", 4), false, {}, "holds a NUL byte"},
      {"NUL character",
       std::string("\xFF\xFE"
                   "a\0\0\0",
                   6),
       true,
       {},
       "holds a NUL byte"},
  };
  for (const ListCase& c : cases) {
    PathArray paths(0, 100);
    // Preset so that a failure which never sets the reason shows up as a mismatch.
    std::string reason = "unset";
    const bool ok = ReadPathList(Write(c.bytes), c.utf16, &paths, &reason);
    // Success is expected exactly when the case lists paths.
    EXPECT_EQ(ok, !c.paths.empty()) << c.label;
    std::vector<std::string> got;
    // Comparing as a vector checks both count and order; the whitespace case shows a non-blank
    // line keeps its leading and trailing spaces (" b ").
    for (int i = 0; i < paths.Count(); ++i) got.push_back(paths.Path(i));
    if (ok) {
      EXPECT_EQ(got, c.paths) << c.label;
    } else {
      // The reason is compared only on failure; a successful call may leave it "unset".
      EXPECT_EQ(reason, c.reason) << c.label;
    }
  }
}

TEST_F(PathListTest, FilesThatAreNoListSayWhy) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Recorded so TearDown unlinks the fifo as well.
  made.push_back(fifo);
  const std::string subdir = dir + "/sub";
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  struct Case {
    std::string file;
    const char* reason;
  } cases[] = {
      {dir + "/missing", "No such file or directory 2"},
      // Opening a fifo must not wait for a writer.
      {fifo, "not a regular file"},
      {subdir, "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const Case& c : cases) {
    PathArray paths(0, 100);
    std::string reason;
    EXPECT_FALSE(ReadPathList(c.file, false, &paths, &reason)) << c.file;
    // The reason must match exactly; for the missing file it is the system error text followed by
    // the error number.
    EXPECT_EQ(reason, c.reason) << c.file;
    EXPECT_EQ(paths.Count(), 0) << c.file;
  }
  // TearDown only unlinks files, and rmdir of dir would fail while sub still exists.
  rmdir(subdir.c_str());
}

}  // namespace
}  // namespace trx
