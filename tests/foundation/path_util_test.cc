/*
 * Exercises the path helpers: joining names into fixed buffers, resolving names to absolute form,
 * finding parents, creating directories, making temporary directories and testing them for writes,
 * adding and removing the long-path prefix on UTF-16 text, converting backslashes and locating the
 * running program. FullPath resolves ".." by walking the prefix that exists through its symlinks
 * and works on the rest lexically. PathTest gives each test a private directory named by its real
 * path and saves the cwd, because several tests chdir into that directory. TearDown restores the
 * cwd before it deletes the directory.
 */
#include "foundation/path_util.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "foundation/text_conv.h"

namespace trx {
namespace {

// A private directory removed with its contents when the test ends; the cwd is restored.
class PathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // realpath resolves any link in the temporary location, so expectations built from dir match
    // what FullPath produces.
    ASSERT_TRUE(MakeTempDir(&dir));
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    // The trailing "/" lets tests append names directly.
    dir = std::string(real) + "/";
    ASSERT_NE(getcwd(savedCwd, sizeof(savedCwd)), nullptr);
  }
  void TearDown() override {
    // The cwd may lie inside dir, so it is restored before the removal.
    ASSERT_EQ(chdir(savedCwd), 0);
    std::string command = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string dir;  // real path, ends with "/"
  char savedCwd[PATH_MAX];
};

TEST(MakePathTest, AddsOneSeparator) {
  char dest[32];
  // The result length is returned: "/a" + "/" + "b" = 4. No separator is added after a first part
  // that ends in "/" or is empty, and an empty second part leaves a trailing "/".
  EXPECT_EQ(MakePath(dest, "/a", "b", sizeof(dest)), 4);
  EXPECT_STREQ(dest, "/a/b");
  EXPECT_EQ(MakePath(dest, "/a/", "b", sizeof(dest)), 4);
  EXPECT_STREQ(dest, "/a/b");
  EXPECT_EQ(MakePath(dest, "", "b", sizeof(dest)), 1);
  EXPECT_STREQ(dest, "b");
  EXPECT_EQ(MakePath(dest, "/a", "", sizeof(dest)), 3);
  EXPECT_STREQ(dest, "/a/");
  EXPECT_EQ(MakePath(dest, "c:\\x", "y", sizeof(dest)), 6);  // "\" is a name byte
  EXPECT_STREQ(dest, "c:\\x/y");
  strcpy(dest, "/held");
  // A null first part uses what dest already holds: "/held" + "/" + "n" = 7.
  EXPECT_EQ(MakePath(dest, nullptr, "n", sizeof(dest)), 7);
  EXPECT_STREQ(dest, "/held/n");
  EXPECT_EQ(MakePath("/a", "b"), "/a/b");
  EXPECT_EQ(MakePath("/a/", ""), "/a/");
}

// A cut path would name another file, so a join that does not fit fails instead.
TEST(MakePathTest, RefusesToCut) {
  char dest[8];
  // "/abc/def" is 8 characters and needs 9 bytes, so the call fails and dest holds only "/abc";
  // "/abc/de" needs exactly 8 bytes.
  EXPECT_EQ(MakePath(dest, "/abc", "def", 8), -1);
  EXPECT_STREQ(dest, "/abc");
  EXPECT_EQ(MakePath(dest, "/abc", "de", 8), 7);
  // When even the 9-character first part does not fit, dest is left empty.
  EXPECT_EQ(MakePath(dest, "/abcdefgh", "x", 8), -1);
  EXPECT_STREQ(dest, "");
}

struct FullCase {
  const char* name;
  const char* path;
  const char* expect;
  // Expected offset in the result where the last name begins; it equals the length when the result
  // ends in "/".
  size_t last;
};

class FullPathLexicalTest : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullPathLexicalTest, Resolves) {
  const FullCase& c = GetParam();
  std::string out;
  // Preset to 99 so the test can see that FullPath wrote it.
  size_t last = 99;
  // For example, in "/no-such/a" the name "a" begins after the 9 characters of "/no-such/", and
  // ".." above the root stays at "/" with an offset of 1.
  ASSERT_TRUE(FullPath(c.path, &out, &last));
  EXPECT_EQ(out, c.expect);
  EXPECT_EQ(last, c.last);
}

// Paths under a directory that does not exist resolve "..": lexically.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullPathLexicalTest,
    ::testing::Values(FullCase{"Root", "/", "/", 1},
                      FullCase{"Plain", "/no-such/a", "/no-such/a", 9},
                      FullCase{"DotsAndEmpty", "//no-such/./a//b/.", "/no-such/a/b", 11},
                      FullCase{"TrailingSlashKept", "/no-such/a/", "/no-such/a/", 11},
                      FullCase{"DotDotLexical", "/no-such/a/../b", "/no-such/b", 9},
                      FullCase{"DotDotAboveRoot", "/../../x", "/x", 1},
                      FullCase{"ParentToRoot", "/no-such/..", "/", 1},
                      FullCase{"BackslashIsAName", "/no-such/a\\..\\b", "/no-such/a\\..\\b", 9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathTest, FullPathOfRelativeNamesUsesCwd) {
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // dir without its trailing "/", since FullPath drops that for "x/y" and ".".
  std::string base = dir.substr(0, dir.size() - 1);
  std::string out;
  size_t last = 0;
  ASSERT_TRUE(FullPath("x/y", &out, &last));
  EXPECT_EQ(out, base + "/x/y");
  EXPECT_EQ(out.substr(last), "y");
  ASSERT_TRUE(FullPath(".", &out));
  EXPECT_EQ(out, base);
  ASSERT_TRUE(FullPath("./", &out, &last));
  EXPECT_EQ(out, dir);
  EXPECT_EQ(last, out.size());
  // Only "/" separates names, so the drive form becomes a name under the cwd.
  ASSERT_TRUE(FullPath("c:x", &out));  // a drive form is an ordinary relative name
  EXPECT_EQ(out, base + "/c:x");
  // An empty name fails.
  EXPECT_FALSE(FullPath("", &out));
}

// ".." after a symlink goes to the parent of the link's target, as the kernel would; a path
// ending in the symlink keeps the link's own name.
TEST_F(PathTest, FullPathResolvesDotDotThroughSymlink) {
  ASSERT_EQ(mkdir((dir + "real").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "real/inner").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir + "other").c_str(), 0755), 0);
  // other/link points to real/inner, so ".." taken after the link lands in real.
  ASSERT_EQ(symlink((dir + "real/inner").c_str(), (dir + "other/link").c_str()), 0);

  std::string out;
  ASSERT_TRUE(FullPath(dir + "other/link/../x", &out));
  EXPECT_EQ(out, dir + "real/x");
  // When the link is the last name it is kept, not replaced by its target.
  ASSERT_TRUE(FullPath(dir + "other/link", &out));
  EXPECT_EQ(out, dir + "other/link");
  ASSERT_TRUE(FullPath(dir + "other/link/", &out));
  EXPECT_EQ(out, dir + "other/link/");
  // A prefix that does not exist is resolved lexically.
  ASSERT_TRUE(FullPath(dir + "other/missing/../x", &out));
  EXPECT_EQ(out, dir + "other/x");
}

TEST_F(PathTest, GetParentDir) {
  char out[PATH_MAX];
  // "/a/b" gives "/a", and "/x" gives the root "/".
  EXPECT_TRUE(GetParentDir("/a/b", out, sizeof(out)));
  EXPECT_STREQ(out, "/a");
  EXPECT_TRUE(GetParentDir("/x", out, sizeof(out)));
  EXPECT_STREQ(out, "/");
  // A trailing "/" or the root alone fails, and out then holds the input unchanged.
  EXPECT_FALSE(GetParentDir("/a/b/", out, sizeof(out)));
  EXPECT_STREQ(out, "/a/b/");
  EXPECT_FALSE(GetParentDir("/", out, sizeof(out)));
  EXPECT_STREQ(out, "/");
  ASSERT_EQ(chdir(dir.c_str()), 0);  // a relative path is resolved against the cwd first
  EXPECT_TRUE(GetParentDir("sub/file", out, sizeof(out)));
  EXPECT_EQ(std::string(out), dir + "sub");
  // "/a" plus its terminator needs 3 bytes, so a size of 2 fails.
  EXPECT_FALSE(GetParentDir("/a/b", out, 2));  // the parent does not fit
}

TEST_F(PathTest, CreateDirAndTree) {
  std::string deep = dir + "a/b/c";
  // CreateDir does not make missing parents; CreateDirTree does and accepts a trailing "/".
  EXPECT_FALSE(CreateDir(deep.c_str()));
  EXPECT_TRUE(CreateDirTree((deep + "/").c_str()));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A directory that already exists counts as success for both calls.
  EXPECT_TRUE(CreateDir(deep.c_str()));  // exists already
  EXPECT_TRUE(CreateDirTree(deep.c_str()));

  // A file in the way is not a directory that "exists already".
  std::string file = dir + "file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_FALSE(CreateDir(file.c_str()));
  EXPECT_FALSE(CreateDirTree((file + "/sub").c_str()));
}

TEST_F(PathTest, MakeTempDirHonoursTmpdirAndProbeWritable) {
  const char* old = getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  // TMPDIR is pointed at dir and restored right after the call, so later tests see the old value.
  setenv("TMPDIR", dir.c_str(), 1);
  std::string made;
  ASSERT_TRUE(MakeTempDir(&made));
  if (old != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  // The new directory is expected under TMPDIR with a "tx-" prefix, a trailing "/" and mode 0700.
  EXPECT_EQ(made.rfind(dir + "tx-", 0), 0u) << made;
  EXPECT_EQ(made.back(), '/');
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The probe is expected to remove what it creates, which the ls -A count checks.
  EXPECT_TRUE(ProbeWritable(made.c_str()));
  std::string listing = "ls -A '" + made + "' | wc -l";
  FILE* pipe = popen(listing.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  int entries = -1;
  ASSERT_EQ(fscanf(pipe, "%d", &entries), 1);
  pclose(pipe);
  EXPECT_EQ(entries, 0) << "the probe file was left behind";
  // A directory that does not exist cannot be written and gives false.
  EXPECT_FALSE(ProbeWritable((dir + "missing").c_str()));
}

struct LongCase {
  const char* name;
  const char16_t* input;
  const char16_t* prefixed;
  // The value both calls return: 4 for the drive form and 7 for the UNC form.
  int prefixLen;
};

class LongPathTest : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongPathTest, AddsAndRemovesPrefix) {
  const LongCase& c = GetParam();
  // 32768 units, the size both calls are given room for here.
  std::u16string buf(32768, u'\0');
  EXPECT_EQ(ToLongPath(c.input, buf.data()), c.prefixLen);
  EXPECT_EQ(std::u16string(buf.c_str()), c.prefixed);
  std::u16string back(32768, u'\0');
  EXPECT_EQ(FromLongPath(buf.c_str(), back.data()), c.prefixLen);
  EXPECT_EQ(std::u16string(back.c_str()), c.input);
  // In place gives the same results.
  EXPECT_EQ(ToLongPath(buf.c_str(), buf.data()), 0);
  EXPECT_EQ(FromLongPath(buf.data(), buf.data()), c.prefixLen);
  EXPECT_EQ(std::u16string(buf.c_str()), c.input);
}

INSTANTIATE_TEST_SUITE_P(Forms, LongPathTest,
                         ::testing::Values(LongCase{"Drive", u"C:\\dir\\f.txt",
                                                    u"\\\\?\\C:\\dir\\f.txt", 4},
                                           LongCase{"Unc", u"\\\\server\\share\\f.txt",
                                                    u"\\\\?\\UNC\\server\\share\\f.txt", 7},
                                           LongCase{"DriveRoot", u"D:\\", u"\\\\?\\D:\\", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LongPathEdgeTest, PrefixedAndShortForms) {
  char16_t buf[64];
  // Prefixed input to ToLongPath and unprefixed input to FromLongPath each return 0 and copy the
  // text unchanged.
  EXPECT_EQ(ToLongPath(u"\\\\?\\C:\\x", buf), 0);
  EXPECT_EQ(std::u16string(buf), u"\\\\?\\C:\\x");
  EXPECT_EQ(FromLongPath(u"C:\\x", buf), 0);
  EXPECT_EQ(std::u16string(buf), u"C:\\x");
  // The bare prefix returns 4 and leaves empty text.
  EXPECT_EQ(FromLongPath(u"\\\\?\\", buf), 4);
  EXPECT_EQ(std::u16string(buf), u"");
  // Too short for the UNC form: nothing is read past the end of the text.
  EXPECT_EQ(FromLongPath(u"\\\\?\\ab", buf), 7);
  EXPECT_EQ(std::u16string(buf), u"\\");
}

TEST(LongPathEdgeTest, CutKeepsWholePairs) {
  std::u16string longPath(32770, u'a');
  // The 32770-unit input is cut so the result fits the buffer, and a surrogate pair that would be
  // split is left out whole.
  longPath[32762] = 0xD83D;  // a pair across the cut at 32763 units of the rest
  longPath[32763] = 0xDE00;
  std::u16string buf(32768, u'\0');
  EXPECT_EQ(ToLongPath(longPath.c_str(), buf.data()), 4);
  // The 4 prefix units plus 32762 units of the input, which stop before the high half at index
  // 32762.
  EXPECT_EQ(U16Length(buf.c_str()), 4u + 32762u);
}

TEST(SlashPathTest, ReplacesWithinFirst260) {
  // 4 + 260 = 264 units, of which only the first 260 are converted: index 259 turns into "/",
  // index 260 stays "\".
  std::u16string path = u"a\\b\\" + std::u16string(260, u'\\');
  SlashPath(path.data());
  EXPECT_EQ(path.substr(0, 4), u"a/b/");
  EXPECT_EQ(path[259], u'/');
  EXPECT_EQ(path[260], u'\\');
}

TEST(ExePathTest, NamesThisTestProgram) {
  EXPECT_EQ(ExePath().front(), '/');
  // ExePath is absolute, ExeDir has no trailing "/", and ExeName is a single name that holds no
  // "/".
  EXPECT_EQ(ExeDir() + "/" + ExeName(), ExePath());
  EXPECT_EQ(ExeName().find('/'), std::string::npos);
  EXPECT_FALSE(ExeName().empty());
}

}  // namespace
}  // namespace trx
