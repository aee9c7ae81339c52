/*
 * Tests Settings end to end against real files. The SettingsTest fixture points Load at a
 * temporary directory and its Tarvonix2.ini. Most tests write raw text into that file, call Load,
 * check fields, call Save and read the raw bytes back. The expected text shows that saved files
 * use CRLF line ends and quoted values, while the input here often uses bare LF and unquoted
 * values. Other tests cover history, job and finish-action lists, the joined source-list form, and
 * the user directory, with the environment restored after each Location test.
 */
#include "settings/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/path_array.h"
#include "settings/settings_location.h"
#include "tests/support/temp_dir.h"

namespace trx {
namespace {

// Each test object owns its own TempDir, so files written by one test never reach another.
class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // ASSERT in SetUp stops the test, so an empty path can never turn ini into "/Tarvonix2.ini" at
    // the file system root.
    ASSERT_FALSE(tmp.Path().empty());
    dir = tmp.Path();
    ini = dir + "/Tarvonix2.ini";
  }
  // Binary mode keeps CR bytes, so tests can match the CRLF line ends that Save writes. A missing
  // file yields an empty string.
  std::string Read() const {
    std::ifstream in(ini, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Truncates, then writes the bytes unchanged. This lets tests feed LF-only or malformed text to
  // Load.
  void Write(const std::string& content) const {
    std::ofstream out(ini, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Writes a current-format file whose main section holds lines.
  void WriteMain(const std::string& lines) const { Write("[main]\nini_version=2\n" + lines); }

  // Declared before dir and ini, which SetUp fills from its path.
  test::TempDir tmp;
  std::string dir;
  std::string ini;
};

// The keys a first start writes, in order: the written keys of the main section with their
// defaults (the ones removed at their default left out).
// clang-format off
const char* const kFreshMainLines[] = {
    "ini_version=\"2\"", "bufsize=\"512\"", "max_runnum=\"5\"", "max_ovlnum3=\"8\"",
    "max_ovlsize=\"1\"", "nonbuf_minsize_ntfs2=\"64\"", "nonbuf_minsize_fat=\"128\"",
    "timediff_grace=\"0\"", "is_readosbuf=\"0\"", "writeshare_open=\"0\"", "max_history=\"10\"",
    "def_copy_mode=\"diff\"", "shl_copy_mode=\"diff\"", "drg_copy_mode=\"diff\"",
    "skip_empty_dir=\"1\"", "force_start=\"0\"", "ignore_error=\"1\"", "estimate_mode=\"0\"",
    "disk_mode=\"0\"", "netdrv_mode=\"0\"", "is_toplevel=\"0\"", "is_errlog=\"1\"",
    "filelog_mode=\"1\"", "filelog_flags=\"3\"", "aclerr_log=\"0\"", "streamerr_log=\"0\"",
    "test_mode=\"0\"", "is_samedir_rename=\"1\"", "exec_confirm=\"0\"", "lcid=\"-1\"",
    "speed_level=\"11\"", "lowIo=\"0\"", "overwrite_del=\"0\"", "acl=\"0\"", "stream=\"0\"",
    "verify=\"0\"", "use_overlapio=\"1\"", "hash_mode3=\"6\"", "verifyMode=\"1\"",
    "verifyRemove=\"0\"", "verifyTimestamp=\"0\"", "verifyRecopySkip=\"0\"", "verifyInfo=\"0\"",
    "hashAdd=\"0\"", "nsa_del=\"0\"", "deldir_with_filter=\"0\"", "move_attr=\"0\"",
    "serial_move=\"1\"", "serial_verify_move=\"1\"", "del_sync=\"0\"", "reparse2=\"1\"",
    "linkdest=\"0\"", "extend_filter=\"0\"", "taskbarMode=\"0\"", "finish_notify=\"1\"",
    "prevent_sleep=\"1\"", "dlsvt=\"0\"", "large_fetch=\"1\"", "dirsel=\"0\"", "updCheck=\"1\"",
    "lastUpdCheck=", "infoSpan2=\"1\"", "hookurl=\"\"", "hookpost=\"\"",
    "disp_modes=\"delete,diff,force_copy,move,move_noexist,noexist_only,sep1,sync,update\"",
    "win_pos=\"-10000,-10000,-10000,-10000\"", "driveMap=\"\"", "raidMap=\"\"",
    "status_font2=\"\"", "status_fontsize=\"0\"",
};
// clang-format on

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // Splits only on CRLF, so a lone LF stays inside a line. A final CRLF adds no empty line: for
  // "a\r\nb\r\n", pos goes 0, 3, 6 and the result is {"a", "b"}. Text without a final CRLF ends at
  // its size, and pos jumps past the end.
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

TEST_F(SettingsTest, FirstStartWritesCompleteFileAndSecondStartLeavesItAlone) {
  Settings first;
  ASSERT_TRUE(first.Load(dir.c_str(), nullptr, nullptr));
  EXPECT_EQ(first.iniPath, ini);
  EXPECT_EQ(first.logPath, dir + "/Tarvonix.log");
  std::string content = Read();
  std::vector<std::string> lines = Lines(content);
  // One line for "[main]" plus one per expected key.
  ASSERT_GE(lines.size(), std::size(kFreshMainLines) + 1);
  EXPECT_EQ(lines[0], "[main]");
  for (size_t i = 0; i < std::size(kFreshMainLines); ++i) {
    // rfind(x, 0) == 0 is a prefix test. That is how "lastUpdCheck=" matches whatever value
    // follows it.
    EXPECT_EQ(lines[i + 1].rfind(kFreshMainLines[i], 0), 0u) << lines[i + 1];
  }
  // Then the nine history sections with ten empty places each, and nothing else.
  size_t at = std::size(kFreshMainLines) + 1;
  // The sections must follow the main keys in exactly this order.
  for (const char* section :
       {"src_history", "dst_history", "del_history", "include_history", "exclude_history",
        "fromdate_history", "todate_history", "minsize_history", "maxsize_history"}) {
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at++], std::string("[") + section + "]");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[at++], std::to_string(i) + "=\"\"");
  }
  // Nothing may follow the last history section.
  EXPECT_EQ(at, lines.size());
  struct stat st {};
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Settings second;
  ASSERT_TRUE(second.Load(dir.c_str(), nullptr, nullptr));
  EXPECT_EQ(Read(), content);
  struct stat st2 {};
  ASSERT_EQ(stat(ini.c_str(), &st2), 0);
  // An unchanged inode shows the file was not replaced by a new one on the second Load.
  EXPECT_EQ(st2.st_ino, st.st_ino);  // not even rewritten
  // The four built-in finish actions exist after Load even though the file holds none.
  ASSERT_EQ(second.finishActions.size(), 4u);
  EXPECT_EQ(second.finishActions[3].title, "Shutdown");
}

TEST_F(SettingsTest, DefaultConstructedHoldsEveryDefault) {
  Settings s;
  EXPECT_EQ(s.bufsize, 512);
  EXPECT_EQ(s.hash_mode3, 6);
  EXPECT_EQ(s.def_copy_mode, "diff");
  EXPECT_EQ(s.disp_modes.size(), 9u);
  EXPECT_EQ(s.histories[kSrcHistory].size(), 10u);
  EXPECT_EQ(s.finishActions.size(), 4u);
  EXPECT_GT(s.lastUpdCheck, 1600000000);
  EXPECT_EQ(s.FindJob("x"), -1);
}

// One row per correction: the file lines to load, the int field to check through a member pointer,
// the value Load must leave there, and the line Save must then write.
struct CorrectionCase {
  const char* name;
  const char* lines;
  int Settings::*field;
  int expected;
  const char* savedLine;  // the corrected value as Save writes it, or nullptr
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const CorrectionCase& c, std::ostream* os) { *os << c.name; }

class SettingsCorrection : public SettingsTest,
                           public testing::WithParamInterface<CorrectionCase> {};

TEST_P(SettingsCorrection, CorrectsAndSavesTheCorrectedValue) {
  const CorrectionCase& c = GetParam();
  WriteMain(c.lines);
  Settings s;
  ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
  EXPECT_EQ(s.*c.field, c.expected);
  ASSERT_TRUE(s.Save());
  if (c.savedLine != nullptr) {
    // The CRLF on both sides makes this a whole-line match: "max_ovlnum3=\"1\"" alone would also
    // be found inside "max_ovlnum3=\"10\"".
    EXPECT_NE(Read().find(c.savedLine), std::string::npos) << Read();
  }
}

// bufsize is expected to depend on max_ovlnum3 and max_ovlsize from the same file. With the
// largest overlap values, it is expected to end at INT32_MAX. A nullptr savedLine checks only the
// loaded value.
INSTANTIATE_TEST_SUITE_P(
    Keys, SettingsCorrection,
    testing::Values(
        CorrectionCase{"OvlNumZero", "max_ovlnum3=0\n", &Settings::max_ovlnum3, 1,
                       "\r\nmax_ovlnum3=\"1\"\r\n"},
        CorrectionCase{"OvlNumHuge", "max_ovlnum3=2000000\n", &Settings::max_ovlnum3, 1000000,
                       "\r\nmax_ovlnum3=\"1000000\"\r\n"},
        CorrectionCase{"OvlSizeHuge", "max_ovlsize=8192\n", &Settings::max_ovlsize, 4095,
                       "\r\nmax_ovlsize=\"4095\"\r\n"},
        CorrectionCase{"BufRaisedToMinimum", "bufsize=4\nmax_ovlnum3=8\nmax_ovlsize=4\n",
                       &Settings::bufsize, 65, "\r\nbufsize=\"65\"\r\n"},
        CorrectionCase{"BufNegative", "bufsize=-3\n", &Settings::bufsize, 17,
                       "\r\nbufsize=\"17\"\r\n"},
        CorrectionCase{"BufAtHugeOverlap", "bufsize=1\nmax_ovlnum3=1000000\nmax_ovlsize=4095\n",
                       &Settings::bufsize, INT32_MAX, nullptr},
        CorrectionCase{"ClusterNotMultiple", "max_clustersize=1000\n", &Settings::max_clustersize,
                       16384, nullptr},
        CorrectionCase{"ClusterKept", "max_clustersize=4096\n", &Settings::max_clustersize, 4096,
                       nullptr},
        CorrectionCase{"ClusterZero", "max_clustersize=0\nmin_clustersize=-512\n",
                       &Settings::min_clustersize, 512, nullptr},
        CorrectionCase{"HashFromOlderKey", "hash_mode2=2\n", &Settings::hash_mode3, 2,
                       "\r\nhash_mode3=\"2\"\r\n"},
        CorrectionCase{"HashOlderKeyIgnored", "hash_mode2=5\n", &Settings::hash_mode3, 6, nullptr},
        CorrectionCase{"HashFour", "hash_mode3=4\n", &Settings::hash_mode3, 6,
                       "\r\nhash_mode3=\"6\"\r\n"},
        CorrectionCase{"HashAbove8", "hash_mode3=9\n", &Settings::hash_mode3, 6, nullptr},
        CorrectionCase{"HistoryMinusOne", "max_history=-1\n", &Settings::max_history, 10,
                       "\r\nmax_history=\"10\"\r\n"},
        CorrectionCase{"HistoryZeroKept", "max_history=0\n", &Settings::max_history, 0, nullptr},
        CorrectionCase{"InfoSpanThree", "infoSpan2=3\n", &Settings::infoSpan2, 1,
                       "\r\ninfoSpan2=\"1\"\r\n"},
        CorrectionCase{"MoveSizeMinimum", "max_movesize=3\n", &Settings::max_movesize, 16, nullptr},
        CorrectionCase{"AttrSizeMinimum", "max_attrsize2=-5\nmax_attrsize=4096\n",
                       &Settings::max_attrsize2, 8192, nullptr},
        CorrectionCase{"FileLogFlagsFixed", "filelog_flags=0\n", &Settings::filelog_flags, 3,
                       "\r\nfilelog_flags=\"3\"\r\n"}),
    [](const testing::TestParamInfo<CorrectionCase>& info) {
      // Case names become test names, so each must be unique and usable as an identifier.
      return std::string(info.param.name);
    });

TEST_F(SettingsTest, StructuredKeysAndKeysRemovedAtDefault) {
  // The input has a two-item win_pos with a blank, an unsorted disp_modes with an empty item, a
  // logfile path, and a 100-character status_font2.
  WriteMain(
      "win_pos=\"10, 20\"\ndisp_modes=\"sync,,delete\"\ncpuAffinity=1\nnotate2=0\n"
      "logfile=/var/log/trx.log\nstatus_font2=" +
      std::string(100, 'f') + "\n");
  Settings s;
  ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
  // Missing win_pos places are filled with -10000, and the blank before 20 is not kept.
  EXPECT_EQ(s.win_pos, (std::array<int, 4>{10, 20, -10000, -10000}));
  // The empty item is dropped and the set holds the rest sorted.
  EXPECT_EQ(s.disp_modes, (std::set<std::string>{"delete", "sync"}));
  EXPECT_EQ(s.logPath, "/var/log/trx.log");
  // The 100 characters come back cut to 93.
  EXPECT_EQ(s.status_font2.size(), 93u);
  ASSERT_TRUE(s.Save());
  std::string saved = Read();
  EXPECT_NE(saved.find("win_pos=\"10,20,-10000,-10000\""), std::string::npos);
  EXPECT_NE(saved.find("disp_modes=\"delete,sync\""), std::string::npos);
  EXPECT_NE(saved.find("cpuAffinity=\"1\""), std::string::npos);
  // notate2=0 is read but not written back.
  EXPECT_EQ(saved.find("notate2"), std::string::npos);

  // Changing cpuAffinity to 2 drops its key from the file, so this test treats 2 as the value at
  // which it is left out.
  s.cpuAffinity = 2;
  s.sound_cmd = "paplay";
  ASSERT_TRUE(s.Save());
  saved = Read();
  EXPECT_EQ(saved.find("cpuAffinity"), std::string::npos);
  EXPECT_NE(saved.find("sound_cmd=\"paplay\""), std::string::npos);
  EXPECT_EQ(saved.rfind("[main]\r\nini_version=\"2\"\r\n", 0), 0u);          // kept first
  EXPECT_NE(saved.find("logfile=\"/var/log/trx.log\""), std::string::npos);  // read only: kept
}

// ini_version=1 marks the old format: its values are not read, and bufsize keeps 512 instead of
// 100.
TEST_F(SettingsTest, OldFormatIsMovedAsideAndDefaultsWritten) {
  Write("[main]\r\nini_version=1\r\nbufsize=100\r\n");
  Settings s;
  ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
  EXPECT_EQ(s.bufsize, 512);
  std::ifstream bak(ini + ".bak");
  std::string first;
  std::getline(bak, first);
  // getline stops at LF and leaves the CR. This shows the .bak file holds the old bytes unchanged.
  EXPECT_EQ(first, "[main]\r");
  EXPECT_NE(Read().find("bufsize=\"512\""), std::string::npos);
}

TEST_F(SettingsTest, BinaryOrTruncatedFilesNeverCrash) {
  std::string garbage;
  for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 7919) % 256);
  // The inputs are arbitrary bytes, a value whose quote never closes, a section header cut short,
  // and high bytes in a key, a value and a job title.
  const std::string inputs[] = {garbage, "[main]\nini_version=2\nbufsize=\"12", "[main\nini_ver",
                                "[main]\nini_version=2\n\xFF\xFE=\xC3\n[job_0]\ntitle=\xC3"};
  for (const std::string& input : inputs) {
    Write(input);
    Settings s;
    ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
    EXPECT_TRUE(s.Save());
    Settings again;
    ASSERT_TRUE(again.Load(dir.c_str(), nullptr, nullptr));
    // Whatever Load made of the input must survive a Save and a second Load unchanged.
    EXPECT_EQ(again.bufsize, s.bufsize);
  }
}

TEST_F(SettingsTest, UnreadableFileIsKeptAndNotOverwritten) {
  std::filesystem::create_directory(ini);  // the file name is taken by a directory
  Settings s;
  ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
  EXPECT_EQ(s.bufsize, 512);
  // Save reports failure rather than replacing the directory that holds the file name.
  EXPECT_FALSE(s.Save());
  EXPECT_TRUE(std::filesystem::is_directory(ini));
}

TEST_F(SettingsTest, HistoriesAreTrimmedToMaxHistory) {
  std::string lines = "[main]\nini_version=2\nmax_history=3\n[src_history]\n";
  for (int i = 0; i < 10; ++i) lines += std::to_string(i) + "=s" + std::to_string(i) + "\n";
  Write(lines);
  Settings s;
  ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
  EXPECT_EQ(s.histories[kSrcHistory], (std::vector<std::string>{"s0", "s1", "s2"}));
  ASSERT_TRUE(s.Save());
  std::string saved = Read();
  // The "[" right after entry 2 shows that no further places are written once the list is trimmed
  // to three.
  EXPECT_NE(saved.find("[src_history]\r\n0=\"s0\"\r\n1=\"s1\"\r\n2=\"s2\"\r\n["),
            std::string::npos);
  EXPECT_EQ(saved.find("3=\"s3\""), std::string::npos);
}

TEST_F(SettingsTest, AddHistoryMovesMatchInStoredSpelling) {
  // Names differing in case are two entries, unless the path switch ignores case.
  struct Case {
    bool caseSense;
    // Starting from three empty places. With case: /a, then /B, /a, then /b/../b, /B, /a, then /A,
    // /b/../b, /B, as /a falls off the end. Without case, /A matches /a and moves it to the front
    // in its stored spelling. /b/../b never matches /B, because paths are compared as written.
    std::vector<std::string> afterUpper;  // after "/a", "/B", "/b/../b", "/A"
    std::vector<std::string> afterNew;    // then "/c"
  };
  const Case cases[] = {
      {true, {"/A", "/b/../b", "/B"}, {"/c", "/A", "/b/../b"}},
      {false, {"/a", "/b/../b", "/B"}, {"/c", "/a", "/b/../b"}},
  };
  for (const Case& c : cases) {
    SetPathCaseSensitive(c.caseSense);
    Settings s;
    s.max_history = 3;
    for (auto& list : s.histories) list.assign(3, "");
    for (const char* value : {"/a", "/B", "/b/../b", "/A"}) {
      EXPECT_TRUE(s.AddHistory(kDstHistory, value));
    }
    EXPECT_EQ(s.histories[kDstHistory], c.afterUpper) << c.caseSense;
    EXPECT_TRUE(s.AddHistory(kDstHistory, "/c"));
    EXPECT_EQ(s.histories[kDstHistory], c.afterNew) << c.caseSense;
    EXPECT_FALSE(s.AddHistory(kDstHistory, ""));
    EXPECT_FALSE(s.AddHistory(kDstHistory, "x\ny"));
    EXPECT_FALSE(s.AddHistory(kDstHistory, std::string(kMaxSourceTextBytes, 'x')));
    EXPECT_EQ(s.histories[kDstHistory][0], "/c");
  }
  // The path switch is global, so it is set back to case-sensitive for the tests that follow.
  SetPathCaseSensitive(true);
}

TEST_F(SettingsTest, JobsAreSortedSavedAndFoundIgnoringCase) {
  Settings s;
  ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
  JobRecord b;
  b.title = "b";
  // A blank, a semicolon and a quote force every quoting rule of JoinSources in one value.
  ASSERT_TRUE(JoinSources({"/src/with blank", "/x;y", "/q\"uote"}, &b.src));
  b.dst = "/dst/";
  b.cmd = "sync";
  b.verify = 1;
  b.max_delete = 5000000000;  // past 32 bits
  b.max_delete_pct = 20;
  b.force_sync_empty = 1;
  JobRecord a;
  a.title = "A";
  a.src = "/a";
  ASSERT_TRUE(s.AddJob(b));
  ASSERT_TRUE(s.AddJob(a));
  JobRecord bad = a;
  bad.title = "bad";
  bad.dst = "/d\r\n[main]";
  // A line break in a value would end its line in the file, so AddJob refuses the job.
  EXPECT_FALSE(s.AddJob(bad));
  ASSERT_TRUE(s.Save());
  std::string saved = Read();
  // Jobs are numbered in title order ignoring case: "A" becomes job_0, ahead of "b".
  EXPECT_LT(saved.find("[job_0]\r\ntitle=\"A\""), saved.find("[job_1]\r\ntitle=\"b\""));

  Settings again;
  ASSERT_TRUE(again.Load(dir.c_str(), nullptr, nullptr));
  // Found ignoring case. The index counts in the sorted order.
  int found = again.FindJob("B");
  ASSERT_EQ(found, 1);
  const JobRecord& job = again.jobs[1];
  EXPECT_EQ(SplitSources(job.src),
            (std::vector<std::string>{"/src/with blank", "/x;y", "/q\"uote"}));
  EXPECT_EQ(job.dst, "/dst/");
  EXPECT_EQ(job.verify, 1);
  // ignore_error comes back as 1 although b never set it.
  EXPECT_EQ(job.ignore_error, 1);
  EXPECT_EQ(job.max_delete, 5000000000);
  EXPECT_EQ(job.max_delete_pct, 20);
  EXPECT_EQ(job.force_sync_empty, 1);
  // A job saved without limits reads back without them.
  EXPECT_EQ(again.jobs[0].max_delete, -1);
  EXPECT_EQ(again.jobs[0].max_delete_pct, -1);
  EXPECT_EQ(again.jobs[0].force_sync_empty, 0);
  EXPECT_EQ(again.FindJob("nope"), -1);

  // Deleting the first job leaves no stale section that would be read back.
  ASSERT_TRUE(again.DelJob("a"));
  ASSERT_TRUE(again.Save());
  // After the delete, only job_0 is written. A leftover job_1 section would load a second job.
  EXPECT_EQ(Read().find("[job_1]"), std::string::npos);
  Settings third;
  ASSERT_TRUE(third.Load(dir.c_str(), nullptr, nullptr));
  ASSERT_EQ(third.jobs.size(), 1u);
  EXPECT_EQ(third.jobs[0].title, "b");
}

TEST_F(SettingsTest, FinishActionsGetBuiltinsOnlyWhereTheListEndsShort) {
  WriteMain("[finaction_0]\ntitle=Beep\nsound=/s.wav\nshutdown_time=\"\"\nflags=2\n");
  Settings s;
  ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
  ASSERT_EQ(s.finishActions.size(), 4u);
  EXPECT_EQ(s.finishActions[0].title, "Beep");
  EXPECT_EQ(s.finishActions[0].shutdown_time, -1);
  EXPECT_EQ(s.finishActions[1].title, "Standby");
  // Built-ins appended after the single user action come with their own flags.
  EXPECT_EQ(s.finishActions[1].flags, 0x41);
  EXPECT_EQ(s.finishActions[2].title, "Hibernate");
  EXPECT_EQ(s.finishActions[3].title, "Shutdown");
  EXPECT_EQ(s.finishActions[3].shutdown_time, 60);
  // Removing the Shutdown built-in at index 3 is refused, while the user action at 0 can be
  // removed.
  EXPECT_FALSE(s.DelFinAct(3));
  EXPECT_TRUE(s.DelFinAct(0));
  FinishActionRecord nameless;
  // An action without a title is refused.
  EXPECT_FALSE(s.AddFinAct(nameless));
}

TEST_F(SettingsTest, BuiltinKeepsBitWhenReplacedAndTitleFollowsLanguage) {
  // flags=65 equals the 0x41 that the built-in Standby carries. Its stored title "Veille" is
  // replaced, and its shutdown_time of 30 is kept.
  WriteMain(
      "[finaction_0]\ntitle=Normal\nflags=1\n[finaction_1]\ntitle=Veille\nflags=65\n"
      "shutdown_time=30\n[finaction_2]\ntitle=Standby\nflags=0\n");
  Settings s;
  ASSERT_TRUE(s.Load(dir.c_str(), nullptr, nullptr));
  ASSERT_EQ(s.finishActions.size(), 4u);
  EXPECT_EQ(s.finishActions[1].title, "Standby");  // built-in bit: the localised title
  EXPECT_EQ(s.finishActions[1].shutdown_time, 30);
  EXPECT_EQ(s.finishActions[2].title, "Standby");  // a user action of the same title stays
}

struct PostProcCase {
  const char* name;
  const char* arg;
  bool resolved;
  int index;
};

void PrintTo(const PostProcCase& c, std::ostream* os) { *os << c.name; }

class PostProc : public testing::TestWithParam<PostProcCase> {};

// The list holds four built-ins, with the last one's title translated, then "Mine" at index 4.
TEST_P(PostProc, Resolves) {
  std::vector<FinishActionRecord> acts;
  AddBuiltinFinActs(&acts);
  acts[3].title = "Herunterfahren";  // a translated title
  FinishActionRecord mine;
  mine.title = "Mine";
  AddFinAct(&acts, mine);
  // 99 is a sentinel showing that a failed lookup leaves index untouched.
  int index = 99;
  EXPECT_EQ(ResolvePostProc(acts, GetParam().arg, &index), GetParam().resolved);
  EXPECT_EQ(index, GetParam().index);
}

// "false" in any case resolves to -1, user titles must match case exactly, and a built-in is found
// by its English name or its translated title.
INSTANTIATE_TEST_SUITE_P(Names, PostProc,
                         testing::Values(PostProcCase{"False", "fAlSe", true, -1},
                                         PostProcCase{"Exact", "Mine", true, 4},
                                         PostProcCase{"CaseMatters", "mine", false, 99},
                                         PostProcCase{"EnglishPowerName", "Shutdown", true, 3},
                                         PostProcCase{"Translated", "Herunterfahren", true, 3},
                                         PostProcCase{"Unknown", "nothing", false, 99}),
                         [](const testing::TestParamInfo<PostProcCase>& info) {
                           return std::string(info.param.name);
                         });

// An English built-in name whose position lies past the end of a one-entry list is refused, and
// index keeps 7.
TEST(PostProcShortList, PositionBeyondListIsIgnored) {
  std::vector<FinishActionRecord> acts(1);
  acts[0].title = "Only";
  int index = 7;
  EXPECT_FALSE(ResolvePostProc(acts, "Hibernate", &index));
  EXPECT_EQ(index, 7);
}

struct SourcesCase {
  const char* name;
  std::vector<std::string> sources;
  const char* joined;
};

void PrintTo(const SourcesCase& c, std::ostream* os) { *os << c.name; }

class Sources : public testing::TestWithParam<SourcesCase> {};

TEST_P(Sources, JoinAndSplitRoundTrip) {
  std::string joined;
  ASSERT_TRUE(JoinSources(GetParam().sources, &joined));
  EXPECT_EQ(joined, GetParam().joined);
  EXPECT_EQ(SplitSources(joined), GetParam().sources);
}

// Items are joined by "; ". An item is quoted when it holds a blank, a semicolon or a quote,
// starts or ends with a blank, or is empty, and inner quotes are doubled. High bytes and
// backslashes stay bare.
INSTANTIATE_TEST_SUITE_P(
    Forms, Sources,
    testing::Values(SourcesCase{"Plain", {"/a", "/b/c"}, "/a; /b/c"},
                    SourcesCase{"Blank", {"/my dir", "/x"}, "\"/my dir\"; /x"},
                    SourcesCase{"Semicolon", {"/a;b"}, "\"/a;b\""},
                    SourcesCase{"Quote", {"/a\"b", "/\"q q\""}, "\"/a\"\"b\"; \"/\"\"q q\"\"\""},
                    SourcesCase{"TrailingBlank", {"/t ", " /l"}, "\"/t \"; \" /l\""},
                    SourcesCase{"Empty", {""}, "\"\""},
                    SourcesCase{"Bytes", {"/\xFF\\x"}, "/\xFF\\x"}),
    [](const testing::TestParamInfo<SourcesCase>& info) { return std::string(info.param.name); });

TEST(SourcesText, RefusesLineBreaksAndReadsWindowsForm) {
  std::string joined = "kept";
  // A refused join leaves the output string as it was.
  EXPECT_FALSE(JoinSources({"/a", "/b\nc"}, &joined));
  EXPECT_EQ(joined, "kept");
  // Blanks around separators are trimmed, empty items from ";;" and a trailing ";" are dropped,
  // and backslashes are kept.
  EXPECT_EQ(SplitSources("C:\\a; \"C:\\my dir\" ;; D:\\x;"),
            (std::vector<std::string>{"C:\\a", "C:\\my dir", "D:\\x"}));
}

class Location : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* value = getenv(name);
      // nullopt records that the variable was unset, so TearDown unsets it instead of setting it
      // to an empty string.
      saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (auto& [name, value] : saved) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Location, FollowsXdgThenHomeThenPasswd) {
  std::string dir;
  // The absolute XDG_CONFIG_HOME loses its trailing slash: "/x/cfg/" gives "/x/cfg/trx".
  setenv("XDG_CONFIG_HOME", "/x/cfg/", 1);
  setenv("HOME", "/h", 1);
  ASSERT_TRUE(FindUserDir(&dir));
  EXPECT_EQ(dir, "/x/cfg/trx");
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  ASSERT_TRUE(FindUserDir(&dir));
  EXPECT_EQ(dir, "/h/.config/trx");
  unsetenv("XDG_CONFIG_HOME");
  setenv("HOME", "", 1);
  // With no usable variable, the lookup may still fail, so the result is checked only on success.
  // 12 is the length of "/.config/trx".
  if (FindUserDir(&dir)) {
    EXPECT_EQ(dir.rfind("/.config/trx"), dir.size() - 12);
  }
}

TEST_F(Location, LoadCreatesPrivateUserDirectory) {
  test::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::string base = tmp.Path();
  setenv("XDG_CONFIG_HOME", (base + "/deep/cfg").c_str(), 1);
  Settings s;
  // A null directory makes Load use the user directory, creating the missing levels below base.
  // The third argument names the ini file.
  ASSERT_TRUE(s.Load(nullptr, nullptr, "other.ini"));
  EXPECT_EQ(s.userDir, base + "/deep/cfg/trx");
  EXPECT_TRUE(std::filesystem::exists(s.userDir + "/other.ini"));
  struct stat st {};
  ASSERT_EQ(stat(s.userDir.c_str(), &st), 0);
  // The directory is created for its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The ini name is refused when it is "." or "..", or when it holds either slash.
  for (const char* bad : {".", "..", "a/b", "a\\b"}) {
    Settings refused;
    EXPECT_FALSE(refused.Load(base.c_str(), nullptr, bad)) << bad;
  }
}

}  // namespace
}  // namespace trx
