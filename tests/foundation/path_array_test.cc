/*
 * Exercises PathArray, an insertion-ordered list of path strings that refuses duplicates unless
 * kPathKeepDuplicates is passed, and JoinPaths, which writes the list as one separated string.
 * JoinPaths quotes any path that holds one of the trigger characters and fails instead of writing
 * part of a path. Matching is case-sensitive unless the process-wide SetPathCaseSensitive switch
 * is turned off. kPathIgnoreTrailingSep makes "/x/" and "/x" the same key, and the later spelling
 * replaces the stored one. Copies carry the entries, the flags and the lookup state.
 */
#include "foundation/path_array.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace trx {
namespace {

// Collects the paths in index order so that whole lists can be compared.
std::vector<std::string> Paths(const PathArray& list) {
  std::vector<std::string> out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.Path(i));
  return out;
}

using Strings = std::vector<std::string>;

TEST(PathArray, KeepsOrderAndDropsExactDuplicates) {
  PathArray list;
  EXPECT_TRUE(list.AddPath("/b"));
  EXPECT_TRUE(list.AddPath("/a"));
  // Exact duplicates and the empty string are refused; "/c/" is a new key and keeps its trailing
  // "/", which EndsWithSep(2) reports.
  EXPECT_FALSE(list.AddPath("/b"));
  EXPECT_FALSE(list.AddPath(""));
  EXPECT_TRUE(list.AddPath("/c/"));
  EXPECT_EQ(Paths(list), (Strings{"/b", "/a", "/c/"}));
  EXPECT_FALSE(list.EndsWithSep(0));
  EXPECT_TRUE(list.EndsWithSep(2));
}

TEST(PathArray, CaseSensitiveByDefault) {
  ASSERT_TRUE(PathCaseSensitive());
  PathArray list;
  EXPECT_TRUE(list.AddPath("/d/A"));
  EXPECT_TRUE(list.AddPath("/d/a"));
  EXPECT_EQ(list.Count(), 2);
}

TEST(PathArray, CaseInsensitiveSwitchFoldsAsciiOnly) {
  // The switch is global, so results are kept in locals and the switch is turned back on before
  // any expectation runs, leaving later tests case-sensitive.
  SetPathCaseSensitive(false);
  PathArray list;
  // With folding on, "/dir/file" matches "/Dir/FILE", so it is not added but replaces the stored
  // spelling, as the final list shows.
  bool addedSecond = list.AddPath("/Dir/FILE");
  list.AddPath("/dir/file");
  list.AddPath("/x/\xc3\xa4");  // "ä": not folded, so "Ä" stays a different key
  bool addedUmlaut = list.AddPath("/X/\xc3\x84");
  SetPathCaseSensitive(true);
  EXPECT_TRUE(addedSecond);
  EXPECT_TRUE(addedUmlaut);
  EXPECT_EQ(Paths(list), (Strings{"/dir/file", "/x/\xc3\xa4", "/X/\xc3\x84"}));
}

TEST(PathArray, IgnoreTrailingSepMergesAndLaterSpellingWins) {
  // The later "/src/dir" matches "/src/dir/", so AddPath returns false, and the stored text and
  // its EndsWithSep both follow the later spelling.
  PathArray list(kPathIgnoreTrailingSep);
  EXPECT_TRUE(list.AddPath("/src/dir/"));
  EXPECT_TRUE(list.AddPath("/other"));
  EXPECT_FALSE(list.AddPath("/src/dir"));
  EXPECT_EQ(Paths(list), (Strings{"/src/dir", "/other"}));
  EXPECT_FALSE(list.EndsWithSep(0));  // taken over from the later spelling

  PathArray plain;
  EXPECT_TRUE(plain.AddPath("/src/dir/"));
  EXPECT_TRUE(plain.AddPath("/src/dir"));
  EXPECT_EQ(plain.Count(), 2);
}

TEST(PathArray, BackslashIsAnOrdinaryByte) {
  PathArray list(kPathIgnoreTrailingSep);
  // A backslash is not a separator, so "/a\\" and "/a" stay two entries and neither ends with one.
  EXPECT_TRUE(list.AddPath("/a\\"));
  EXPECT_TRUE(list.AddPath("/a"));
  EXPECT_FALSE(list.EndsWithSep(0));
  EXPECT_EQ(list.Count(), 2);
}

TEST(PathArray, KeepDuplicatesKeepsEverything) {
  PathArray list(kPathKeepDuplicates);
  EXPECT_TRUE(list.AddPath("x"));
  EXPECT_TRUE(list.AddPath("x"));
  EXPECT_EQ(list.Count(), 2);
}

TEST(PathArray, ManyPathsInFewBuckets) {
  // 1000 distinct paths in 3 buckets must all be found again: every 7th is re-added and refused,
  // and the order and count are kept.
  PathArray list(0, 3);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(list.AddPath("/p/" + std::to_string(i)));
  for (int i = 0; i < 1000; i += 7) EXPECT_FALSE(list.AddPath("/p/" + std::to_string(i)));
  EXPECT_EQ(list.Count(), 1000);
  EXPECT_EQ(list.Path(999), "/p/999");
}

TEST(PathArray, CopyAssignmentDuplicatesEntriesAndFlags) {
  PathArray source(kPathIgnoreTrailingSep);
  source.AddPath("/one/");
  source.AddPath("/two");
  PathArray copy;
  copy.AddPath("/old");
  // Assignment drops "/old" entirely rather than merging.
  copy = source;
  EXPECT_EQ(copy.Flags(), kPathIgnoreTrailingSep);
  EXPECT_EQ(Paths(copy), (Strings{"/one/", "/two"}));
  EXPECT_TRUE(copy.EndsWithSep(0));
  // Because the ignore-trailing flag was copied, "/one" matches "/one/" and rewrites only the
  // copy's spelling.
  EXPECT_FALSE(copy.AddPath("/one"));  // the copy's entries are registered for lookup
  EXPECT_EQ(copy.Path(0), "/one");
  EXPECT_EQ(source.Path(0), "/one/");  // the source is untouched

  PathArray constructed(source);
  EXPECT_EQ(Paths(constructed), Paths(source));
  // Self-assignment keeps both entries intact.
  copy = copy;
  EXPECT_EQ(copy.Count(), 2);
}

TEST(PathArray, ResetEmptiesTheList) {
  PathArray list;
  list.AddPath("/a");
  // After Reset the same path can be added again, so the lookup was cleared along with the
  // entries.
  ASSERT_TRUE(list.Reset());
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(list.AddPath("/a"));
}

// Separator goes between paths; any character of triggers causes a path to be quoted, and nullptr
// turns quoting off; trailing adds a separator after the last path.
struct JoinCase {
  const char* name;
  Strings paths;
  char separator;
  const char* triggers;
  bool trailing;
  std::string want;
};

// Makes gtest print the case name when a parameter is shown.
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

const JoinCase kJoinCases[] = {
    {"Empty", {}, ' ', ";", false, ""},
    {"Single", {"/a"}, ' ', "; ", false, "/a"},
    {"QuotesSpace", {"/a", "/my dir", "/b"}, ' ', "; ", false, "/a \"/my dir\" /b"},
    {"QuotesSemicolon", {"x;y"}, ';', ";", true, "\"x;y\";"},
    {"NoTriggers", {"/my dir", "/b"}, ' ', nullptr, false, "/my dir /b"},
    {"Trailing", {"/a", "/b"}, ';', "", true, "/a;/b;"},
};

class PathArrayJoin : public testing::TestWithParam<JoinCase> {};

TEST_P(PathArrayJoin, ExactFitAndOneShort) {
  const JoinCase& c = GetParam();
  PathArray list;
  for (const std::string& p : c.paths) list.AddPath(p);
  // fit is the text length plus one byte for the terminator; the buffer has 8 extra bytes of '#'.
  int fit = static_cast<int>(c.want.size()) + 1;
  std::vector<char> buf(fit + 8, '#');
  EXPECT_EQ(list.JoinPaths(buf.data(), fit, c.separator, c.triggers, c.trailing),
            static_cast<int>(c.want.size()));
  EXPECT_EQ(std::string(buf.data()), c.want);
  // The empty case has no whole path to leave out, so it stops here.
  if (c.paths.empty()) return;
  // One byte short returns -1 and leaves a strictly shorter text that begins the expected one.
  EXPECT_EQ(list.JoinPaths(buf.data(), fit - 1, c.separator, c.triggers, c.trailing), -1);
  EXPECT_LT(std::strlen(buf.data()), c.want.size());
  EXPECT_EQ(c.want.compare(0, std::strlen(buf.data()), buf.data()), 0);  // whole paths only
}

INSTANTIATE_TEST_SUITE_P(Cases, PathArrayJoin, testing::ValuesIn(kJoinCases),
                         [](const testing::TestParamInfo<JoinCase>& info) {
                           return info.param.name;
                         });

TEST(PathArray, JoinStopsAfterTheLastWholePath) {
  PathArray list;
  list.AddPath("/first");
  list.AddPath("/second path");
  char buf[16];
  // "/first" (6) + " " + "\"/second path\"" (14) = 21 characters, more than the 15 that fit, so
  // only "/first" is written, without a separator after it.
  EXPECT_EQ(list.JoinPaths(buf, sizeof buf, ' ', " ", false), -1);
  EXPECT_STREQ(buf, "/first");
  // A zero size and a null buffer both give -1.
  EXPECT_EQ(list.JoinPaths(buf, 0, ' ', " ", false), -1);
  EXPECT_EQ(list.JoinPaths(nullptr, 10, ' ', " ", false), -1);
  // The std::string form takes a separator string, has no size limit and quotes the same way.
  EXPECT_EQ(list.JoinPaths(", ", " "), "/first, \"/second path\"");
}

}  // namespace
}  // namespace trx
