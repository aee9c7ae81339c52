/*
 * Tests TInifile, an INI reader and writer. It covers parsing and serialising: comments and
 * unrecognised lines are kept verbatim, every value is written quoted, and lines end in CR LF. It
 * also covers edits to keys and sections, case-insensitive lookups, integer reading and length
 * limits. Finally it checks the file layer that loads, locks and rewrites the settings file
 * through a temp file. File tests work in a TempDir. Some run their body through RunInChild, so
 * that resource limits, dropped privileges or a second lock holder stay out of the test process.
 */
#include "foundation/ini_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace trx {
namespace {

// The temp dir is made 0755: an unprivileged child must be able to look inside.
class ScratchDir {
 public:
  // The path belongs to the TempDir, so it is valid only while this ScratchDir lives.
  const std::string& path() const { return tmp.Path(); }
  std::string File(const std::string& name) const { return tmp.Sub(name); }

 private:
  test::TempDir tmp;
};

// Returns an empty string for a missing file, because the unopened stream yields nothing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // trunc discards old content; binary keeps CR LF bytes exactly as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Serialized(const TInifile& ini) {
  std::string out;
  // EXPECT rather than ASSERT, so a failed Serialize still returns what was produced and the
  // caller compares it.
  EXPECT_TRUE(ini.Serialize(&out));
  return out;
}

// Runs body in a child process (optionally without root's privileges) and returns its exit code.
template <typename Body>
int RunInChild(bool dropPrivileges, Body body) {
  // The child ends with _exit, so the copied gtest state and atexit handlers do not run a second
  // time.
  pid_t pid = fork();
  if (pid == 0) {
    if (dropPrivileges && geteuid() == 0) {
      // Exit code 99 marks a failed privilege drop and differs from every body's result.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    }
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 100, which no body here returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(IniFormat, KeepsCommentsAndRawLinesAndQuotesEveryValue) {
  TInifile ini;
  // The input mixes CR LF, bare LF and lone CR line ends, blank lines, both comment styles, a line
  // without '=', an indented key and three marker bytes before the first comment.
  ini.Parse(
      "\xEF\xBB\xBF; top comment\r\n"
      "[main]\r\n"
      "plain = value with spaces   \r\n"
      "\r\n\r\n"
      "quoted=\"say \"hi\" now\"  trailing\n"
      "# hash comment\n"
      "no equals sign here\r"
      "  indented=1\n");
  ini.SetSection("main");
  char buf[64];
  ini.GetStr("plain", buf, sizeof(buf));
  // Trailing spaces on an unquoted value are trimmed.
  EXPECT_STREQ(buf, "value with spaces");
  ini.GetStr("quoted", buf, sizeof(buf));
  // The first and last quote are removed, the inner ones stay, and the text after the closing
  // quote is dropped.
  EXPECT_STREQ(buf, "say \"hi\" now");
  EXPECT_EQ(ini.GetInt("indented", 7), 1);
  // Blank lines and the leading marker bytes are gone, raw lines are kept, every line ends in CR
  // LF, and values are quoted without escaping inner quotes.
  EXPECT_EQ(Serialized(ini),
            "; top comment\r\n"
            "[main]\r\n"
            "plain=\"value with spaces\"\r\n"
            "quoted=\"say \"hi\" now\"\r\n"
            "# hash comment\r\n"
            "no equals sign here\r\n"
            "indented=\"1\"\r\n");
}

struct LineCase {
  const char* name;
  std::string line;
  // Whether the line parses as key=value; if not, it is kept as a raw line.
  bool isEntry;
  const char* key;
  const char* value;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class IniLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(IniLineTest, ClassifiesLine) {
  const LineCase& c = GetParam();
  TInifile ini;
  // The section header makes CurrentSection hold exactly this one line.
  ini.Parse(std::string("[s]\n") + c.line + "\n");
  ini.SetSection("s");
  const auto& keys = ini.CurrentSection()->Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].hasKey, c.isEntry);
  if (c.isEntry) {
    EXPECT_EQ(keys[0].key, c.key);
    EXPECT_EQ(keys[0].value, c.value);
  } else {
    // Raw lines are stored whole in value, with hasKey false.
    EXPECT_EQ(keys[0].value, c.line);  // kept verbatim
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, IniLineTest,
    testing::Values(LineCase{"EmptyValue", "key=", false, "", ""},
                    LineCase{"BlankValue", "key=   \t", false, "", ""},
                    LineCase{"UnclosedQuote", "key=\"abc", false, "", ""},
                    LineCase{"EmptyQuotes", "key=\"\"", true, "key", ""},
                    LineCase{"QuotedKey", "k=\" a \"", true, "k", " a "},
                    LineCase{"Semicolon", ";key=1", false, "", ""},
                    LineCase{"LeadingEquals", "=1", false, "", ""},
                    LineCase{"BracketWithoutClose", "[open", false, "", ""},
                    LineCase{"TrimmedBothSides", "  Key  =  v v  ", true, "Key", "v v"},
                    LineCase{"EqualsInValue", "url=a=b", true, "url", "a=b"},
                    LineCase{"Utf8Punctuation", "\xC3\xA9=1", false, "", ""},
                    LineCase{"NulInValue", std::string("k=a\0b", 5), false, "", ""}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(IniFormat, SectionLookupsCostLinearTimeInItsKeys) {
  // Reading a section and looking up each of its keys once stays linear, however many keys the
  // section holds (a long list of jobs or histories must not make every start slow).
  constexpr int kKeys = 5000;
  std::string text = "[s]\n";
  for (int i = 0; i < kKeys; ++i) {
    text += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  }
  // IniKeyComparisons is a running global count, so only the difference measures this test's work.
  const uint64_t before = IniKeyComparisons();
  TInifile ini;
  ini.Parse(text);
  ini.SetSection("s");
  for (int i = 0; i < kKeys; ++i) {
    // Lookups use other case than the stored "Key" names, so matching must fold case.
    ASSERT_EQ(ini.GetInt(("KEY" + std::to_string(i)).c_str(), -1), i);
    // The key already exists, so SetInt must update it in place; the size check below proves that
    // nothing was added.
    ASSERT_TRUE(ini.SetInt(("key" + std::to_string(i)).c_str(), i + 1));
  }
  // Parsing, 5000 lookups and 5000 updates must stay under 30000 comparisons, six per key, where a
  // scan of the whole section for each key would need millions.
  EXPECT_LT(IniKeyComparisons() - before, uint64_t{6} * kKeys);
  EXPECT_EQ(ini.CurrentSection()->Keys().size(), size_t{kKeys});
}

TEST(IniFormat, EditsKeepFileOrderAndLookups) {
  TInifile ini;
  ini.Parse("[s]\na=1\n;note\nB=2\nc=3\nb=4\nd=5\n");
  ini.SetSection("s");
  // b and B are one key: "b=4" overwrites the value of "B=2" in its place, so the written line
  // keeps the spelling "B".
  EXPECT_EQ(ini.GetInt("b", 0), 4);  // a later duplicate sets the first entry's value
  EXPECT_TRUE(ini.DelKey("A"));
  EXPECT_FALSE(ini.DelKey("a"));
  // KeyToTop moves the entry to the first position in the section, above the ";note" raw line.
  EXPECT_TRUE(ini.KeyToTop("D"));
  EXPECT_TRUE(ini.SetStr("e", "6"));
  // An existing key keeps its stored spelling "c" and its position; the new "e" is appended.
  EXPECT_TRUE(ini.SetStr("C", "7"));
  EXPECT_EQ(Serialized(ini), "[s]\r\nd=\"5\"\r\n;note\r\nB=\"4\"\r\nc=\"7\"\r\ne=\"6\"\r\n");
  EXPECT_TRUE(ini.DelKey("b"));
  EXPECT_TRUE(ini.SetStr("b", "8"));  // a deleted key comes back at the end
  EXPECT_TRUE(ini.KeyToTop("e"));
  EXPECT_EQ(Serialized(ini), "[s]\r\ne=\"6\"\r\nd=\"5\"\r\n;note\r\nc=\"7\"\r\nb=\"8\"\r\n");
  for (const auto& [key, value] : {std::pair{"E", 6}, {"d", 5}, {"C", 7}, {"B", 8}}) {
    EXPECT_EQ(ini.GetInt(key, 0), value) << key;
  }
  EXPECT_EQ(ini.GetInt("a", -1), -1);
}

TEST(IniFormat, ValuesRoundTripThroughWriteAndRead) {
  // Empty text, leading and trailing spaces, quotes, '=', non-UTF-8 bytes, text that looks like a
  // header or a comment, and a long value must all read back exactly once written quoted.
  const std::string values[] = {"",    " lead",        "trail ", "\"", "a\"b\"",
                                "=x=", "\xFF\xFE bin", "[x]",    ";c", std::string(300, 'v')};
  TInifile ini;
  ini.SetSection("s");
  for (size_t i = 0; i < std::size(values); ++i) {
    ASSERT_TRUE(ini.SetStr(("k" + std::to_string(i)).c_str(), values[i]));
  }
  TInifile again;
  again.Parse(Serialized(ini));
  again.SetSection("s");
  for (size_t i = 0; i < std::size(values); ++i) {
    bool absent = true;
    // absent starts true to prove the call clears it; 32767 is a limit above every value's length.
    EXPECT_EQ(again.GetString(("k" + std::to_string(i)).c_str(), "?", 32767, &absent), values[i]);
    EXPECT_FALSE(absent);
  }
}

TEST(IniFormat, RefusesValuesThatCannotBeReadBack) {
  TInifile ini;
  ini.SetSection("s");
  // CR, LF or NUL would split or cut the line on reading, so such values are refused.
  EXPECT_FALSE(ini.SetStr("k", "a\rb"));
  EXPECT_FALSE(ini.SetStr("k", "a\nb"));
  EXPECT_FALSE(ini.SetStr("k", std::string_view("a\0b", 3)));
  // A key with '=' or a leading space is refused too, and the checks below show nothing was
  // stored.
  EXPECT_FALSE(ini.SetStr("bad=key", "v"));
  EXPECT_FALSE(ini.SetStr(" k", "v"));
  EXPECT_TRUE(ini.CurrentSection()->Keys().empty());
  // A section name with LF cannot be written as a header, so setting any key under it fails.
  ini.SetSection("bad\nsection");
  EXPECT_FALSE(ini.SetStr("k", "v"));
}

TEST(IniFormat, EmptyOrQuotedEmptyValueGivesIntDefault) {
  TInifile ini;
  ini.Parse("[s]\nnone=\nempty=\"\"\n");
  ini.SetSection("s");
  // "none=" parses as a raw line, so the key is absent and the default is returned.
  EXPECT_EQ(ini.GetInt("none", 42), 42);
  bool absent = true;
  char buf[8];
  // The quoted empty value is a present key holding "", yet GetInt still falls back to the default
  // for it.
  ini.GetStr("empty", buf, sizeof(buf), "d", &absent);
  EXPECT_FALSE(absent);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(ini.GetInt("empty", 42), 42);
}

TEST(IniFormat, IntegersReadLikeTheCLibrary) {
  TInifile ini;
  ini.Parse(
      "[s]\na=12abc\nb=abc\nc=\" -5\"\nd=99999999999\ne=-99999999999\nf=+7\n"
      "g=99999999999999999999999\n");
  ini.SetSection("s");
  // The C library's rules apply: leading digits are read, no digits give 0 rather than the
  // default, and a leading space and a sign are accepted; values out of range clamp to INT_MAX or
  // INT_MIN, or to INT64_MAX for GetInt64.
  EXPECT_EQ(ini.GetInt("a", 1), 12);
  EXPECT_EQ(ini.GetInt("b", 1), 0);
  EXPECT_EQ(ini.GetInt("c", 1), -5);
  EXPECT_EQ(ini.GetInt("d", 1), INT_MAX);
  EXPECT_EQ(ini.GetInt("e", 1), INT_MIN);
  EXPECT_EQ(ini.GetInt("f", 1), 7);
  EXPECT_EQ(ini.GetInt64("d", 1), 99999999999);
  EXPECT_EQ(ini.GetInt64("g", 1), INT64_MAX);
  EXPECT_EQ(ini.GetInt("missing", 3), 3);
}

TEST(IniSections, DuplicatesLookupFirstAndWriteBoth) {
  TInifile ini;
  ini.Parse("[A]\nk=1\nk=2\n[b]\nx=1\n[a]\nk=3\nj=4\n");
  ini.SetSection("a");
  // Section lookup also ignores case, so "a" finds "[A]" first.
  EXPECT_EQ(ini.GetInt("K", 0), 2);  // duplicate key: the later value in the first place
  EXPECT_EQ(ini.GetInt("j", 0), 0);  // behind the second header: not reachable
  // Both sections are still written, including the unreachable one.
  EXPECT_EQ(Serialized(ini), "[A]\r\nk=\"2\"\r\n[b]\r\nx=\"1\"\r\n[a]\r\nk=\"3\"\r\nj=\"4\"\r\n");
}

TEST(IniSections, ProbingAbsentSectionLeavesNoTrace) {
  TInifile ini;
  ini.Parse("[main]\nk=1\n");
  // Selecting and reading an absent section must not create it, or three sections would be counted
  // below.
  ini.SetSection("job_0");
  EXPECT_EQ(ini.GetInt("title", -1), -1);
  ini.SetSection("main");
  // The root section holds any lines before the first header.
  EXPECT_EQ(ini.Sections().size(), 2u);  // root and main
  EXPECT_TRUE(ini.DelSection("MAIN"));
  // DelSection matches regardless of case, and a second delete finds nothing.
  EXPECT_FALSE(ini.DelSection("main"));
  // With the root empty and main deleted, nothing at all is written.
  EXPECT_EQ(Serialized(ini), "");
}

TEST(IniSections, KeyToTopAndDelete) {
  TInifile ini;
  ini.SetSection("main");
  ini.SetInt("b", 1);
  ini.SetInt64("c", -(int64_t{1} << 40));
  ini.SetInt("a", 2);
  EXPECT_TRUE(ini.KeyToTop("A"));
  EXPECT_TRUE(ini.DelKey("b"));
  EXPECT_FALSE(ini.DelKey("b"));
  EXPECT_TRUE(ini.SetStr("c", nullptr));  // null value deletes
  ini.SetInt("d", 4);
  EXPECT_EQ(Serialized(ini), "[main]\r\na=\"2\"\r\nd=\"4\"\r\n");
}

TEST(IniLimits, EntryLengthLimit) {
  TInifile ini;
  ini.SetSection("s");
  EXPECT_TRUE(ini.SetStr("k", std::string(65524, 'x')));   // 1 + 65524 = 65525
  EXPECT_FALSE(ini.SetStr("j", std::string(65525, 'x')));  // 65526
  // Parsing applies the same limit of 65525 for key plus value: line b and the 65531-character
  // comment are dropped whole, not cut short.
  std::string text = "[s]\na=" + std::string(65524, 'y') + "\nb=" + std::string(65525, 'y') +
                     "\n;" + std::string(65530, 'z') + "\n";
  TInifile loaded;
  loaded.Parse(text);
  loaded.SetSection("s");
  EXPECT_EQ(loaded.GetString("a", "", 70000).size(), 65524u);
  bool absent = false;
  loaded.GetString("b", "", 70000, &absent);
  // A dropped line reads as an absent key.
  EXPECT_TRUE(absent);
  EXPECT_EQ(loaded.CurrentSection()->Keys().size(), 1u);  // the long raw line was dropped too
}

TEST(IniLimits, GetStrNeverSplitsACharacter) {
  TInifile ini;
  // The two bytes after "ab" form one UTF-8 character.
  ini.Parse("[s]\nk=ab\xC3\xA9z\n");
  ini.SetSection("s");
  char buf[4];
  // A buffer of 4 holds 3 bytes and a NUL, and a third byte would split the character, so only
  // "ab" is copied and 2 is returned.
  EXPECT_EQ(ini.GetStr("k", buf, sizeof(buf)), 2);
  EXPECT_STREQ(buf, "ab");
  // GetString's limit counts bytes without a terminator: 3 cuts the text before the character, and
  // 4 fits it whole.
  EXPECT_EQ(ini.GetString("k", "", 3), "ab");
  EXPECT_EQ(ini.GetString("k", "", 4), "ab\xC3\xA9");
}

TEST(IniBadInput, RandomBytesNeverCrashAndRawLinesSurvive) {
  // The fixed seed makes every round reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    std::string text(rng() % 2000, '\0');
    const char alphabet[] = "ab=[]\"\r\n \t;#\xC3\xA9\xFF\x00";
    for (char& c : text) {
      // Odd rounds use arbitrary bytes; even rounds draw from characters the parser treats
      // specially, which yields more lines that are nearly valid.
      c = (round % 2) ? static_cast<char>(rng()) : alphabet[rng() % (sizeof(alphabet) - 1)];
    }
    TInifile ini;
    ini.Parse(text);
    std::string once = Serialized(ini);
    TInifile again;
    again.Parse(once);
    // The first cycle may normalise the text; after that, parsing and writing must reproduce it
    // byte for byte.
    EXPECT_EQ(Serialized(again), once) << "round " << round;  // stable after one cycle
  }
}

TEST(IniFile, WriteReplacesFileAtomicallyWithPrivateMode) {
  ScratchDir dir;
  std::string path = dir.File("Tarvonix2.ini");
  WriteFile(path, "[main]\nk=1\n");
  // The file starts at 0644 to show that the rewrite sets 0600 rather than keeping the old mode.
  chmod(path.c_str(), 0644);
  TInifile ini;
  ini.Init(path);
  ini.SetSection("main");
  EXPECT_EQ(ini.GetInt("k", 0), 1);
  ini.SetInt("k", 2);
  ASSERT_TRUE(ini.WriteIni());
  EXPECT_EQ(ReadFile(path), "[main]\r\nk=\"2\"\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // 07777 keeps the permission bits and drops the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(IniFile, WriteOfUnchangedContentLeavesTheFileInPlace) {
  ScratchDir dir;
  std::string path = dir.File("Tarvonix2.ini");
  WriteFile(path, "[main]\r\nk=\"1\"\r\n");
  struct stat before {};
  // The inode tells a file left in place apart from one replaced by a new file.
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  TInifile ini;
  ini.Init(path);
  ini.SetSection("main");
  ini.SetInt("k", 1);
  ASSERT_TRUE(ini.WriteIni());
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  // Any difference, a trailing byte included, still replaces the file.
  WriteFile(path, "[main]\r\nk=\"1\"\r\n\n");
  ASSERT_TRUE(ini.WriteIni());
  EXPECT_EQ(ReadFile(path), "[main]\r\nk=\"1\"\r\n");
  ini.SetInt("k", 2);
  ASSERT_TRUE(ini.WriteIni());
  EXPECT_EQ(ReadFile(path), "[main]\r\nk=\"2\"\r\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(IniFile, LinksBesideTheFileAreNeverFollowed) {
  // Each name the object uses, planted as a link to a file outside its directory, existing or
  // not: the file behind the link is never read, written or created.
  struct Case {
    const char* linkName;
    bool targetExists;
    bool loads;  // the settings file itself is readable
  };
  // A link in place of the settings file makes loading fail and refuses the write; a link at the
  // lock or temp name still allows the real file to load and be written.
  const Case cases[] = {
      {"s.ini", true, false},      {"s.ini", false, false},   {"s.ini.lock", true, true},
      {"s.ini.lock", false, true}, {"s.ini.tmp", true, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::filesystem::create_directory(dir.File("d"));
    std::filesystem::create_directory(dir.File("outside"));
    std::string target = dir.File("outside/victim");
    if (c.targetExists) WriteFile(target, "[main]\nk=7\n");
    if (c.loads) WriteFile(dir.File("d/s.ini"), "[main]\nk=1\n");
    // Plants the link d/<linkName> pointing at outside/victim, which may or may not exist.
    ASSERT_EQ(symlink(target.c_str(), dir.File(std::string("d/") + c.linkName).c_str()), 0);
    TInifile ini;
    ini.Init(dir.File("d/s.ini"));
    EXPECT_EQ(ini.LoadFailed(), !c.loads) << c.linkName;
    EXPECT_EQ(ini.LoadProblem(), c.loads ? "" : "a symbolic link") << c.linkName;
    ini.SetSection("main");
    EXPECT_EQ(ini.GetInt("k", 0), c.loads ? 1 : 0) << c.linkName;
    ini.SetInt("k", 5);
    EXPECT_EQ(ini.WriteIni(), c.loads) << c.linkName;
    if (c.loads) {
      EXPECT_EQ(ReadFile(dir.File("d/s.ini")), "[main]\r\nk=\"5\"\r\n");
    }
    if (c.targetExists) {
      EXPECT_EQ(ReadFile(target), "[main]\nk=7\n") << c.linkName;
    }
    // outside holds only the victim it started with, or nothing, so no file was created through a
    // link.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.File("outside")),
                            std::filesystem::directory_iterator()),
              c.targetExists ? 1 : 0)
        << c.linkName;
  }
}

TEST(IniFile, LinkedDirectoryIsRefused) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.File("real"));
  ASSERT_EQ(symlink("real", dir.File("alias").c_str()), 0);
  TInifile ini;
  ini.Init(dir.File("alias/s.ini"));
  EXPECT_TRUE(ini.LoadFailed());
  ini.SetSection("main");
  ini.SetInt("k", 1);
  EXPECT_FALSE(ini.WriteIni());
  // Nothing was created in the linked directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("real")));
}

TEST(IniFile, LockIsSharedByAllSpellingsOfThePath) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.File("d"));
  ASSERT_EQ(symlink("d", dir.File("alias").c_str()), 0);
  TInifile ini;
  // The path passes through a link and "..", yet the lock file is d/x.ini.lock, the same file any
  // other spelling reaches.
  ini.Init(dir.File("alias/../d/x.ini"));
  ASSERT_TRUE(ini.Lock());
  std::string lockPath = dir.File("d/x.ini.lock");
  // The child opens its own descriptor, so its non-blocking flock must fail with EWOULDBLOCK while
  // this process holds the lock; 0 means the lock was busy.
  int busy = RunInChild(false, [&] {
    int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return 2;
    return flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
  });
  EXPECT_EQ(busy, 0);
  ini.UnLock();
  // After UnLock the same attempt succeeds.
  int free = RunInChild(false, [&] {
    int fd = open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
    return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
  });
  EXPECT_EQ(free, 0);
}

TEST(IniFile, ReadOnlyDirectoryKeepsOldFile) {
  ScratchDir dir;
  std::string path = dir.File("s.ini");
  WriteFile(path, "[main]\nk=1\n");
  chmod(path.c_str(), 0644);
  // Root ignores directory modes, so as root the directory stays 0755 and the child drops
  // privileges instead; either way the child cannot create files there.
  if (geteuid() != 0) chmod(dir.path().c_str(), 0555);
  int rc = RunInChild(true, [&] {
    TInifile ini;
    ini.Init(path);
    ini.SetSection("main");
    if (ini.GetInt("k", 0) != 1) return 2;
    ini.SetInt("k", 9);
    // 0 only when the write is refused.
    return ini.WriteIni() ? 1 : 0;
  });
  // Restores write access so the TempDir can be removed.
  chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), "[main]\nk=1\n");
}

TEST(IniFile, FullDiskKeepsOldFile) {
  ScratchDir dir;
  std::string path = dir.File("s.ini");
  WriteFile(path, "[main]\nk=1\n");
  int rc = RunInChild(false, [&] {
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};  // writes past 100 bytes fail as on a full disk
    setrlimit(RLIMIT_FSIZE, &limit);
    TInifile ini;
    ini.Init(path);
    ini.SetSection("main");
    // 1000 bytes is well past the 100-byte file size limit.
    ini.SetStr("big", std::string(1000, 'b'));
    return ini.WriteIni() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(path), "[main]\nk=1\n");
  // The failed temp file is removed as well.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(IniFile, UnreadableFileIsNeverReplaced) {
  ScratchDir dir;
  // Too large to load: a sparse file, so the test stays cheap.
  std::string huge = dir.File("huge.ini");
  {
    int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // One byte past kMaxLoadBytes is the smallest size that must be refused.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(TInifile::kMaxLoadBytes) + 1), 0);
    close(fd);
  }
  // A directory where the file should be.
  std::string asDir = dir.File("dir.ini");
  std::filesystem::create_directory(asDir);
  // LoadProblem names the reason for each refusal.
  const std::pair<std::string, const char*> cases[] = {{huge, "larger than 64 MiB"},
                                                       {asDir, "not a regular file"}};
  for (const auto& [path, problem] : cases) {
    TInifile ini;
    ini.Init(path);
    EXPECT_TRUE(ini.LoadFailed()) << path;
    EXPECT_EQ(ini.LoadProblem(), problem);
    ini.SetSection("main");
    ini.SetInt("k", 1);
    EXPECT_FALSE(ini.WriteIni()) << path;
  }
  // The oversized file was neither truncated nor rewritten.
  EXPECT_EQ(std::filesystem::file_size(huge), TInifile::kMaxLoadBytes + 1);
  EXPECT_TRUE(std::filesystem::is_directory(asDir));
}

TEST(IniFile, MissingFileGivesEmptyObjectAndOversizedContentIsNotWritten) {
  ScratchDir dir;
  std::string path = dir.File("new.ini");
  TInifile ini;
  ini.Init(path);
  EXPECT_FALSE(ini.LoadFailed());
  // Only the root section exists before anything is set.
  EXPECT_EQ(ini.Sections().size(), 1u);
  ini.SetSection("s");
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(ini.SetStr(("k" + std::to_string(i)).c_str(), std::string(60000, 'x')));
  }
  EXPECT_FALSE(ini.WriteIni());  // 12 MB is above the limit
  // A refused write does not create the file.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace trx
