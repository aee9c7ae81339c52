/*
 * Tests the include and exclude pattern engine, the size and date bounds, pattern validation and
 * per-source registration. Each test calls Init with FilterOptions, then RegisterSource for each
 * source index, then asks Match for entries. Init reports a rejected pattern as the text of that
 * pattern. WalkDecision replays the walk's order of directory decisions, so each case decides a
 * whole relative path rather than one entry. FilterSide wraps the same matching for names held in
 * a larger path buffer.
 */
#include "engine/filters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace trx {
namespace {

using Strings = std::vector<std::string>;
constexpr FilterResult kOut = FilterResult::kExcluded;
constexpr FilterResult kIn = FilterResult::kIncluded;
constexpr FilterResult kSearch = FilterResult::kSearchInside;

// Decides path (relative to the walk base, "/"-separated) the way the walk does: each
// directory above it is decided first, and an excluded one prunes everything below.
FilterResult WalkDecision(const Filters& filters, int sourceIndex, const std::string& path,
                          bool isDir, int64_t size = 0, int64_t mtime = 0) {
  // The record for this index can be null when the source is unregistered. Match accepts a null
  // record, as the bounds tests show.
  std::shared_ptr<const SourceFilter> source = filters.Source(sourceIndex);
  // The start state is kSearch when directory includes exist and kIn otherwise, as
  // KindBitsAndTopState checks.
  FilterResult state = filters.TopState();
  size_t start = 0;
  // For "a/b/c.txt" the loop decides ("" , "a"), then ("a/", "b"), and the tail below decides
  // ("a/b/", "c.txt"). Each parent keeps its trailing slash.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
    FilterEntry dir{std::string_view(path).substr(0, start),
                    std::string_view(path).substr(start, slash - start), true, 0, 0};
    // Each directory's result becomes the incoming state for the next one. This is how kSearch or
    // an included directory passes down to the entries below it.
    state = filters.Match(source.get(), dir, state);
    if (state == kOut) return kOut;
    start = slash + 1;
  }
  FilterEntry entry{std::string_view(path).substr(0, start), std::string_view(path).substr(start),
                    isDir, size, mtime};
  // Only the final entry carries size and mtime. The directories above it are decided with zeros.
  return filters.Match(source.get(), entry, state);
}

struct PatternCase {
  const char* name;
  Strings includes;
  Strings excludes;
  const char* path;  // relative to the source directory "/src"
  bool isDir;
  FilterResult expected;
  // Defaults to true, so cases that leave out the last field match case-sensitively.
  bool caseSense = true;
};

// Prints the case name and path in failure messages instead of raw bytes.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name << " (" << c.path << ")"; }

class PatternTest : public testing::TestWithParam<PatternCase> {};

TEST_P(PatternTest, DecidesEntry) {
  const PatternCase& c = GetParam();
  FilterOptions options;
  options.includes = c.includes;
  options.excludes = c.excludes;
  options.caseSense = c.caseSense;
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad)) << bad;
  // False means walked paths start below /src rather than with its own name "src".
  ASSERT_TRUE(filters.RegisterSource(0, "/src", false, &bad)) << bad;
  EXPECT_EQ(WalkDecision(filters, 0, c.path, c.isDir), c.expected);
}

// Every path is decided through WalkDecision. For example, "tmp/keep.txt" is out because its
// parent "tmp" is excluded first. Likewise "ab/c" is in because the directory "ab" meets only file
// includes, and those leave directories in.
const PatternCase kPatternCases[] = {
    // Floating file includes match the last component at any depth.
    {"IncludeTxtDeep", {"*.txt"}, {}, "a/b/c.txt", false, kIn},
    {"IncludeTxtOther", {"*.txt"}, {}, "a/b/c.doc", false, kOut},
    {"IncludeFilesLeavesDirs", {"*.txt"}, {}, "a/b", true, kIn},
    // Directory patterns apply to directories only; excluded directories prune.
    {"ExcludeDirAnyDepth", {}, {"tmp/"}, "x/y/tmp", true, kOut},
    {"ExcludeDirPrunes", {}, {"tmp/"}, "tmp/keep.txt", false, kOut},
    {"ExcludeDirNotFile", {}, {"tmp/"}, "x/tmp", false, kIn},
    {"ExcludeFileNotDir", {}, {"*.txt"}, "x.txt", true, kIn},
    {"AnchoredExcludeTop", {}, {"/tmp/"}, "tmp", true, kOut},
    {"AnchoredExcludeDeeper", {}, {"/tmp/"}, "x/tmp", true, kIn},
    {"ExcludeBeatsInclude", {"*.txt"}, {"secret*"}, "d/secret.txt", false, kOut},
    // A pattern with one separator matches the last two components.
    {"TwoPartsMatch", {"a/*.txt"}, {}, "x/a/b.txt", false, kIn},
    {"TwoPartsAtTop", {"a/*.txt"}, {}, "a/b.txt", false, kIn},
    {"TwoPartsTooDeep", {"a/*.txt"}, {}, "x/a/b/c.txt", false, kOut},
    {"TwoPartsNotAlone", {"a/*.txt"}, {}, "b.txt", false, kOut},
    {"RepeatedSlashIsOne", {"a//*.txt"}, {}, "x/a/b.txt", false, kIn},
    {"AnchoredFileTop", {"/a*"}, {}, "abc", false, kIn},
    {"AnchoredFileDeeper", {"/a*"}, {}, "x/abc", false, kOut},
    // Directory includes: files only inside an included directory; others searched.
    {"DirIncludeTopFile", {"docs/"}, {}, "f.txt", false, kOut},
    {"DirIncludeSearches", {"docs/"}, {}, "x", true, kSearch},
    {"DirIncludeMatches", {"docs/"}, {}, "x/docs", true, kIn},
    {"DirIncludeTakesAllBelow", {"docs/"}, {}, "x/docs/y/z.bin", false, kIn},
    {"DirIncludeFileBeside", {"docs/"}, {}, "x/f", false, kOut},
    {"DirIncludeThenFileInclude", {"docs/", "*.txt"}, {}, "docs/a.doc", false, kOut},
    {"DirIncludeAndFileInclude", {"docs/", "*.txt"}, {}, "docs/a.txt", false, kIn},
    {"DirIncludeStillExcludes", {"docs/"}, {"*.bak"}, "docs/a.bak", false, kOut},
    // Only anchored directory includes: walk only towards them.
    {"AnchoredDirOffPath", {"/x/y/"}, {}, "z", true, kOut},
    {"AnchoredDirOnPath", {"/x/y/"}, {}, "x", true, kSearch},
    {"AnchoredDirReached", {"/x/y/"}, {}, "x/y", true, kIn},
    {"AnchoredDirBeside", {"/x/y/"}, {}, "x/q", true, kOut},
    {"AnchoredDirBelow", {"/x/y/"}, {}, "x/y/z/w.c", false, kIn},
    {"AnchoredDirWildcardOnPath", {"/x*/y/"}, {}, "xa", true, kSearch},
    // Wildcards and brackets.
    {"NegatedClassExcludes", {}, {"[!a]*"}, "bcd", false, kOut},
    {"NegatedClassKeeps", {}, {"[!a]*"}, "abc", false, kIn},
    {"CaretNegates", {}, {"[^a]*"}, "bcd", false, kOut},
    {"RangeAndOne", {"[a-c]?"}, {}, "b1", false, kIn},
    {"RangeOutside", {"[a-c]?"}, {}, "d1", false, kOut},
    {"QuestionIsOneChar", {"[a-c]?"}, {}, "b12", false, kOut},
    {"StarNeverCrossesSlash", {"/a*c"}, {}, "ab/c", true, kIn},  // a plain directory: no dir
                                                                 // include
    {"StarInMiddle", {"a*b*c"}, {}, "aXbYbZc", false, kIn},
    {"StarBacktracks", {"*ab"}, {}, "aab", false, kIn},
    {"StarNeedsAll", {"*ab"}, {}, "aba", false, kOut},
    {"BackslashOrdinary", {}, {"a\\b"}, "a\\b", false, kOut},
    {"BackslashEscapesInClass", {"[\\]]x"}, {}, "]x", false, kIn},
    {"DashFirstIsLiteral", {"[-a]"}, {}, "-", false, kIn},
    {"SlashInNameNeverMatches", {"a[/]b"}, {}, "a/b", false, kOut},
    // UTF-8: "?" is one character; ranges go by code point; bad bytes are single characters.
    {"QuestionTwoByteChar", {"?.txt"}, {}, "\xc3\xa9.txt", false, kIn},
    {"QuestionThreeByteChar", {"?.txt"}, {}, "\xe6\x97\xa5.txt", false, kIn},
    {"QuestionNotTwoChars", {"?.txt"}, {}, "ab.txt", false, kOut},
    {"QuestionInvalidByte", {"?.txt"}, {}, "\xff.txt", false, kIn},
    {"QuestionCutSequenceIsTwo", {"?.txt"}, {}, "\xe6\x97.txt", false, kOut},
    {"QuestionOverlongIsTwo", {"?"}, {}, "\xc0\xaf", false, kOut},
    {"GreekRange", {"[\xce\xb1-\xcf\x89]*"}, {}, "\xce\xbbx", false, kIn},
    {"GreekRangeUpperOutside", {"[\xce\xb1-\xcf\x89]*"}, {}, "\xce\x9bx", false, kOut},
    {"InvalidByteLiteral",
     {"\xff*"},
     {},
     "\xff"
     "abc",
     false,
     kIn},
    // The case switch: exact bytes by default, either case when it is off.
    {"CaseSenseLiteral", {"*.TXT"}, {}, "a.txt", false, kOut},
    {"CaseOffLiteral", {"*.TXT"}, {}, "a.txt", false, kIn, false},
    {"CaseOffRange", {"[A-C]x"}, {}, "bx", false, kIn, false},
    {"CaseOffNegatedRange", {"[!A-C]x"}, {}, "bx", false, kOut, false},
    {"CaseOffAccented", {"\xc3\x89*"}, {}, "\xc3\xa9t\xc3\xa9", false, kIn, false},
    {"CaseOffFinalSigma", {"[\xcf\x82]"}, {}, "\xce\xa3", false, kIn, false},
    {"CaseOffDirPattern", {}, {"TMP/"}, "x/tmp", true, kOut, false},
    {"CaseSenseDirPattern", {}, {"TMP/"}, "x/tmp", true, kIn},
};

// Case names become test names, so each must be unique and use only characters gtest allows.
INSTANTIATE_TEST_SUITE_P(Patterns, PatternTest, testing::ValuesIn(kPatternCases),
                         [](const testing::TestParamInfo<PatternCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST(Filters, KindBitsAndTopState) {
  Filters filters;
  std::string bad;
  // Empty options set no kind bits and leave Active false. With no patterns and no source record,
  // Match includes everything.
  ASSERT_TRUE(filters.Init({}, &bad));
  EXPECT_EQ(filters.Kind(), 0u);
  EXPECT_FALSE(filters.Active());
  FilterEntry entry{"", "x", false, 0, 0};
  EXPECT_EQ(filters.Match(nullptr, entry, filters.TopState()), kIn);

  FilterOptions options;
  options.includes = {"*.txt", "docs/"};
  options.excludes = {"/tmp/"};
  // Setting only toDate is enough to add kFilterDate. The kind bits combine one per pattern or
  // bound kind present.
  options.toDate = 5;
  ASSERT_TRUE(filters.Init(options, &bad));
  EXPECT_EQ(filters.Kind(),
            kFilterIncludeFiles | kFilterIncludeDirs | kFilterExcludeDirs | kFilterDate);
  // A directory include makes the walk start in search mode rather than included.
  EXPECT_EQ(filters.TopState(), kSearch);

  options = {};
  options.excludes = {"*.o"};
  // A minSize of 0 still counts as a size bound; -1 is the value that means no bound, as the bound
  // cases use.
  options.minSize = 0;
  ASSERT_TRUE(filters.Init(options, &bad));
  EXPECT_EQ(filters.Kind(), kFilterExcludeFiles | kFilterSize);
  // Excludes alone leave the top state included.
  EXPECT_EQ(filters.TopState(), kIn);
}

// Dates of 0 and sizes of -1 mean no bound, as NoBounds shows. Size and mtime describe the entry
// under test.
struct BoundCase {
  const char* name;
  int64_t fromDate, toDate, minSize, maxSize;
  int64_t size, mtime;
  FilterResult expected;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class BoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(BoundTest, DecidesFile) {
  const BoundCase& c = GetParam();
  FilterOptions options;
  options.fromDate = c.fromDate;
  options.toDate = c.toDate;
  options.minSize = c.minSize;
  options.maxSize = c.maxSize;
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad));
  // No source registered: bounds alone never need a source record.
  FilterEntry file{"a/", "f", false, c.size, c.mtime};
  EXPECT_EQ(filters.Match(nullptr, file, filters.TopState()), c.expected);
  // The same size and mtime that decide the file are ignored for a directory, which is always
  // included.
  FilterEntry dir{"a/", "d", true, c.size, c.mtime};
  EXPECT_EQ(filters.Match(nullptr, dir, filters.TopState()), kIn)
      << "bounds never apply to directories";
}

constexpr int64_t kDay = 864000000000;         // one day in 100 ns units
constexpr int64_t kJan1 = 133485408000000000;  // 2024-01-01 00:00 UTC
// Both ends are inclusive. AtMinIncluded and AtToIncluded stay in while one step past each drops
// out. maxSize 0 keeps only empty files, and a file must pass every bound that is set.
const BoundCase kBoundCases[] = {
    {"NoBounds", 0, 0, -1, -1, 5, kJan1, kIn},
    {"BeforeFrom", kJan1, 0, -1, -1, 0, kJan1 - 1, kOut},
    {"AtFromIncluded", kJan1, 0, -1, -1, 0, kJan1, kIn},
    {"AtToIncluded", 0, kJan1 + kDay - 1, -1, -1, 0, kJan1 + kDay - 1, kIn},
    {"AfterTo", 0, kJan1 + kDay - 1, -1, -1, 0, kJan1 + kDay, kOut},
    {"InsideRange", kJan1, kJan1 + kDay, -1, -1, 0, kJan1 + 1, kIn},
    // A time before 1601 is negative; with no lower bound it is not "before" anything.
    {"NegativeTimeNoFrom", 0, kJan1, -1, -1, 0, -kDay, kIn},
    {"BelowMin", 0, 0, 1024, -1, 1023, 0, kOut},
    {"AtMinIncluded", 0, 0, 1024, -1, 1024, 0, kIn},
    {"AtMaxIncluded", 0, 0, -1, 100, 100, 0, kIn},
    {"AboveMax", 0, 0, -1, 100, 101, 0, kOut},
    {"MaxZeroTakesEmpty", 0, 0, -1, 0, 0, 0, kIn},
    {"MaxZeroDropsOthers", 0, 0, -1, 0, 1, 0, kOut},
    {"DateAndSizeBothNeeded", kJan1, 0, 10, -1, 5, kJan1, kOut},
};

INSTANTIATE_TEST_SUITE_P(Bounds, BoundTest, testing::ValuesIn(kBoundCases),
                         [](const testing::TestParamInfo<BoundCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST(Filters, BoundsComeBeforePatterns) {
  FilterOptions options;
  options.includes = {"*.txt"};
  options.maxSize = 10;
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad));
  ASSERT_TRUE(filters.RegisterSource(0, "/src", false, &bad));
  EXPECT_EQ(WalkDecision(filters, 0, "a.txt", false, 11), kOut);
  EXPECT_EQ(WalkDecision(filters, 0, "a.txt", false, 10), kIn);
  EXPECT_EQ(WalkDecision(filters, 0, "a.doc", false, 10), kOut);
}

struct BadCase {
  const char* name;
  Strings includes;
  Strings excludes;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class BadPatternTest : public testing::TestWithParam<BadCase> {};

TEST_P(BadPatternTest, FailsNamingThePattern) {
  const BadCase& c = GetParam();
  FilterOptions options;
  options.includes = c.includes;
  options.excludes = c.excludes;
  Filters filters;
  std::string bad;
  EXPECT_FALSE(filters.Init(options, &bad));
  // Each case puts its bad pattern last in the list it uses, so the name given back must be that
  // last one. LaterPatternBad shows that valid earlier patterns are skipped over.
  const std::string& expected = c.includes.empty() ? c.excludes.back() : c.includes.back();
  EXPECT_EQ(bad, expected);
}

// The length limit sits between 1918 and 1919. A 1919-character pattern fails here, while 1918
// passes in LongestPatternFits.
const BadCase kBadCases[] = {
    {"Empty", {""}, {}},
    {"OnlySlash", {}, {"/"}},
    {"OnlySlashes", {"//"}, {}},
    {"OpenBracket", {"[abc"}, {}},
    {"OpenBracketEnd", {}, {"a["}},
    {"OpenBracketInDir", {}, {"x[a/"}},
    {"RangeOpenAtClose", {"[a-]"}, {}},
    {"EscapeAtEnd", {"[a\\"}, {}},
    {"LaterPatternBad", {"*.txt", "ok", "x[y"}, {}},
    {"TooLong", {std::string(1919, 'a')}, {}},
    {"TooLongUtf8", {}, {[] {
       // Builds 1919 copies of a two-byte sequence, which is 3838 bytes in all.
       std::string text;
       for (int i = 0; i < 1919; ++i) text += "\xc3\xa9";
       return text;
     }()}},
};

INSTANTIATE_TEST_SUITE_P(Bad, BadPatternTest, testing::ValuesIn(kBadCases),
                         [](const testing::TestParamInfo<BadCase>& caseInfo) {
                           return std::string(caseInfo.param.name);
                         });

TEST(Filters, LongestPatternFits) {
  FilterOptions options;
  options.includes = {std::string(1918, 'a')};
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad)) << bad.size();
  ASSERT_TRUE(filters.RegisterSource(0, "/src", false, &bad));
  // The longest accepted pattern also matches its own text literally, so a path of 1918 'a's is
  // included.
  EXPECT_EQ(WalkDecision(filters, 0, std::string(1918, 'a'), false), kIn);
}

TEST(Filters, SetCapacityCountsAllPatternsOfOneSet) {
  // Eight characters each: one state per character plus one, so the 214th would need
  // 213 * 9 + 8 = 1925 states, past the limit.
  auto numbered = [](int count, const char* prefix) {
    Strings out;
    for (int i = 0; i < count; ++i) {
      char text[32];
      std::snprintf(text, sizeof text, "%s%05d", prefix, i);
      out.push_back(text);
    }
    return out;
  };
  Filters filters;
  std::string bad;
  FilterOptions options;
  // 213 patterns × 9 states = 1917 states, which fits.
  options.excludes = numbered(213, "p.x");
  EXPECT_TRUE(filters.Init(options, &bad)) << bad;
  options.excludes = numbered(214, "p.x");
  EXPECT_FALSE(filters.Init(options, &bad));
  // The pattern that overflows, index 213, is the one named.
  EXPECT_EQ(bad, "p.x00213");
  // The same patterns spread over sets of another kind or depth fit.
  options.excludes = numbered(200, "p.x");
  options.includes = numbered(200, "i.x");
  Strings dirs = numbered(200, "d.x");
  for (std::string& dir : dirs) options.excludes.push_back(dir + "/");
  EXPECT_TRUE(filters.Init(options, &bad)) << bad;
}

TEST(Filters, GarbagePatternsNeverCrash) {
  const char alphabet[] = "[]!^-\\/*?a\xc3\xa9\xff";
  // A fixed seed makes every run build the same 2000 patterns. Lengths range from 0 to 11, drawn
  // from the 13 alphabet bytes; sizeof minus 1 skips the terminator.
  std::mt19937 random(12345);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += alphabet[random() % (sizeof alphabet - 1)];
    FilterOptions options;
    (round % 2 ? options.includes : options.excludes).push_back(text);
    // Case folding is off every third round, the copied-itself flag is on every fifth, and paths
    // are treated as directories every fourth. This mixes the options across rounds.
    options.caseSense = round % 3 != 0;
    Filters filters;
    std::string bad;
    // Rejected patterns and failed registrations are simply skipped. The test asserts only that
    // Init, RegisterSource and matching return at all.
    if (!filters.Init(options, &bad)) continue;
    // The source path holds a bracket too, which rooted patterns must treat literally.
    if (!filters.RegisterSource(0, "/s[a", round % 5 == 0, &bad)) continue;
    for (const char* path : {"a", "a/b", "[/]", "\xc3\xa9/\xff", "a\\b/!x", "aa/aa/aa"}) {
      WalkDecision(filters, 0, path, round % 4 == 0);
    }
  }
}

// Registration: absolute patterns, the source's own name, reuse and sharing of records.

void InitFilters(Filters* filters, Strings includes, Strings excludes) {
  FilterOptions options;
  options.includes = std::move(includes);
  options.excludes = std::move(excludes);
  std::string bad;
  // An ASSERT in this helper ends only the helper, so the caller carries on after a failed Init.
  ASSERT_TRUE(filters->Init(options, &bad)) << bad;
}

// An absolute pattern under the source is rewritten against it, so "/data/src/build/" acts as an
// anchored "build/" at the top of this source.
TEST(FilterRegistration, AbsolutePatternInsideSourceIsAnchored) {
  FilterOptions options;
  options.excludes = {"/data/src/build/", "/other/build/"};
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad));
  ASSERT_TRUE(filters.RegisterSource(0, "/data/src/", false, &bad));
  EXPECT_EQ(WalkDecision(filters, 0, "build", true), kOut);
  EXPECT_EQ(WalkDecision(filters, 0, "x/build", true), kIn);
  // Not inside this source: anchored as written.
  EXPECT_EQ(WalkDecision(filters, 0, "other/build", true), kOut);
  EXPECT_EQ(WalkDecision(filters, 0, "data/src/build", true), kIn);
}

// With case folding off, "/DATA/Src" still counts as the source prefix and is stripped. With it
// on, the prefix differs, so the pattern stays anchored as written.
TEST(FilterRegistration, AbsolutePatternFollowsCaseSwitch) {
  FilterOptions options;
  options.excludes = {"/DATA/Src/build/"};
  options.caseSense = false;
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad));
  ASSERT_TRUE(filters.RegisterSource(0, "/data/src", false, &bad));
  EXPECT_EQ(WalkDecision(filters, 0, "build", true), kOut);

  options.caseSense = true;
  ASSERT_TRUE(filters.Init(options, &bad));
  ASSERT_TRUE(filters.RegisterSource(0, "/data/src", false, &bad));
  EXPECT_EQ(WalkDecision(filters, 0, "build", true), kIn);
  EXPECT_EQ(WalkDecision(filters, 0, "DATA/Src/build", true), kOut);
}

// Init accepts a bracket it cannot yet judge. RegisterSource strips "/data[1]" as literal text and
// compiles only the remainder, so "[x/" fails there and the whole pattern is named.
TEST(FilterRegistration, BracketsInSourcePathAreNotPatternSyntax) {
  // "/data[1]" is a directory name, not a class: only the rest is compiled.
  FilterOptions options;
  options.excludes = {"/data[1]/tmp/", "/data[1]/[x/"};
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad)) << "rooted patterns are checked per source";
  ASSERT_FALSE(filters.RegisterSource(0, "/data[1]", false, &bad));
  EXPECT_EQ(bad, "/data[1]/[x/");

  options.excludes = {"/data[1]/tmp/"};
  ASSERT_TRUE(filters.Init(options, &bad));
  ASSERT_TRUE(filters.RegisterSource(0, "/data[1]", false, &bad)) << bad;
  EXPECT_EQ(WalkDecision(filters, 0, "tmp", true), kOut);
}

// Once the source path is stripped nothing remains to match, so registration fails and names the
// pattern.
TEST(FilterRegistration, PatternNamingTheSourceItselfFails) {
  FilterOptions options;
  options.excludes = {"/data/src/"};
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad));
  EXPECT_FALSE(filters.RegisterSource(0, "/data/src", false, &bad));
  EXPECT_EQ(bad, "/data/src/");
}

// True makes walked paths begin with the source's own name "proj". Anchored patterns are then
// taken from inside it, so "/src/" means "proj/src" and "/build/" means "proj/build".
TEST(FilterRegistration, SourceCopiedItselfDoesNotCountItsName) {
  FilterOptions options;
  options.excludes = {"/build/", "/proj/x/", "proj/"};
  options.includes = {"/src/"};
  Filters filters;
  std::string bad;
  ASSERT_TRUE(filters.Init(options, &bad));
  ASSERT_TRUE(filters.RegisterSource(0, "/home/u/proj", true, &bad));
  // The walk hands paths beginning with the source's own name.
  EXPECT_EQ(WalkDecision(filters, 0, "proj", true), kSearch) << "the source itself is walked";
  EXPECT_EQ(WalkDecision(filters, 0, "proj/src", true), kIn);
  EXPECT_EQ(WalkDecision(filters, 0, "proj/src/a.c", false), kIn);
  // The only include is the anchored directory "/src/", so directories off its path are excluded,
  // as in AnchoredDirOffPath.
  EXPECT_EQ(WalkDecision(filters, 0, "proj/other", true), kOut);
  EXPECT_EQ(WalkDecision(filters, 0, "proj/build", true), kOut);
  // The floating "proj/" exclude skips the source's own top name but still matches any deeper
  // "proj" directory.
  EXPECT_EQ(WalkDecision(filters, 0, "proj/src/proj", true), kOut);

  // An absolute pattern is taken relative to the source directory too.
  options = {};
  options.excludes = {"/home/u/proj/build/"};
  ASSERT_TRUE(filters.Init(options, &bad));
  ASSERT_TRUE(filters.RegisterSource(0, "/home/u/proj", true, &bad));
  EXPECT_EQ(WalkDecision(filters, 0, "proj/build", true), kOut);
  EXPECT_EQ(WalkDecision(filters, 0, "proj/x/build", true), kIn);
}

// Without rooted patterns the compiled record does not depend on the source path, so both indices
// hold the same pointer.
TEST(FilterRegistration, ReusesAndSharesRecords) {
  Filters filters;
  InitFilters(&filters, {"*.txt"}, {"tmp/"});
  std::string bad;
  ASSERT_TRUE(filters.RegisterSource(0, "/a", false, &bad));
  ASSERT_TRUE(filters.RegisterSource(1, "/b", false, &bad));
  EXPECT_EQ(filters.Source(0), filters.Source(1)) << "no rooted pattern: one record serves both";
  auto first = filters.Source(0);
  // Registering the same path and flag again keeps the existing record rather than rebuilding it.
  ASSERT_TRUE(filters.RegisterSource(0, "/a", false, &bad));  // the next pass
  EXPECT_EQ(filters.Source(0), first);
  EXPECT_NE(filters.Source(1), nullptr);

  // A changed depth drops the records from that index on.
  ASSERT_TRUE(filters.RegisterSource(0, "/a", true, &bad));
  EXPECT_NE(filters.Source(0), first);
  EXPECT_EQ(filters.Source(1), nullptr);
}

// Only /a contains the rooted pattern, so /a gets its own record with an anchored "tmp/". For /b
// and /c the pattern reads the same as written, so they share one record.
TEST(FilterRegistration, RootedPatternsSeparateRecordsWhenTheyDiffer) {
  Filters filters;
  InitFilters(&filters, {}, {"/a/tmp/"});
  std::string bad;
  ASSERT_TRUE(filters.RegisterSource(0, "/a", false, &bad));
  ASSERT_TRUE(filters.RegisterSource(1, "/b", false, &bad));
  ASSERT_TRUE(filters.RegisterSource(2, "/c", false, &bad));
  EXPECT_NE(filters.Source(0), filters.Source(1));
  EXPECT_EQ(filters.Source(1), filters.Source(2)) << "the pattern reads the same for /b and /c";
  EXPECT_EQ(WalkDecision(filters, 0, "tmp", true), kOut);
  EXPECT_EQ(WalkDecision(filters, 1, "tmp", true), kIn);
  // Outside /a the pattern stays anchored at the walk base, so "a/tmp" matches and "tmp" alone
  // does not.
  EXPECT_EQ(WalkDecision(filters, 1, "a/tmp", true), kOut);
}

TEST(FilterSide, MatchesThePathAfterItsBase) {
  Filters filters;
  InitFilters(&filters, {}, {"/keep/", "*.tmp"});
  std::string bad;
  ASSERT_TRUE(filters.RegisterSource(0, "/src", false, &bad));
  // A destination buffer "/dst/" whose walked names start at byte 5.
  FilterSide side;
  // Reset takes the filters, a source index and the byte offset where walked names begin. Offset 5
  // skips "/dst/", so "/dst/keep" is matched as "keep".
  side.Reset(&filters, 0, 5);
  // The last argument is the incoming state, the role WalkDecision's running state plays.
  EXPECT_EQ(side.Match("/dst/", "keep", true, 0, 0, kIn), kOut);
  // "x/keep" is one level down, so the anchored "/keep/" no longer applies.
  EXPECT_EQ(side.Match("/dst/x/", "keep", true, 0, 0, kIn), kIn);
  EXPECT_EQ(side.Match("/dst/x/", "a.tmp", false, 0, 0, kIn), kOut);
  EXPECT_EQ(side.Match("/dst/x/", "a.txt", false, 0, 0, kIn), kIn);
}

TEST(FilterSide, WithoutARecordPatternsTakeNothing) {
  Filters filters;
  InitFilters(&filters, {}, {"*.tmp"});
  FilterSide side;
  // Patterns exist but the index has no record, so every entry comes out excluded.
  side.Reset(&filters, 0, 5);  // the source is not registered yet
  EXPECT_EQ(side.Match("/dst/", "a.txt", false, 0, 0, kIn), kOut);

  FilterOptions options;
  options.maxSize = 10;
  std::string bad;
  // Init with only maxSize sets no patterns. After Reset, the bounds alone decide even though the
  // index is still unregistered: 10 bytes is in, 11 is out.
  ASSERT_TRUE(filters.Init(options, &bad));
  side.Reset(&filters, 0, 5);
  EXPECT_EQ(side.Match("/dst/", "a.txt", false, 10, 0, kIn), kIn);
  EXPECT_EQ(side.Match("/dst/", "a.txt", false, 11, 0, kIn), kOut);
}

}  // namespace
}  // namespace trx
