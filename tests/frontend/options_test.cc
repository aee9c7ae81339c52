// ParseCommandLine over a table of command lines: the resulting run parameters,
// the controller fields and the reported errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/file_sys.h"
#include "frontend/event_loop.h"
#include "frontend/main_dlg.h"
#include "frontend/option_value.h"

namespace trx {
namespace {

// A controller on default settings that records reports and run starts instead
// of printing them and starting a run.
class RecordingDlg : public TMainDlg {
 public:
  // Puts the form on the settings' defaults, turns the log off and selects the row named by
  // def_copy_mode, so every case starts from the same form before its arguments are parsed.
  explicit RecordingDlg(EventLoop* loop) : TMainDlg(loop, FileSys::Default()) {
    form.InitFromSettings(settings);
    form.logEnabled = false;
    activeTable = BuildActiveTable(settings.move_attr, settings.test_mode);
    form.commandRow = FindCommandRow(activeTable, settings.def_copy_mode, false);
  }
  // Records the flags and counts calls instead of starting a run, and always reports success.
  bool BeginRun(uint32_t flags) override {
    beginFlags = flags;
    ++begun;
    return true;
  }
  // Keeps each message so cases can check the exact text and the count. The using line brings back
  // the base ReportError overloads this override would otherwise hide.
  void ReportError(std::string_view message) override { reports.emplace_back(message); }
  using TMainDlg::ReportError;

  // Stays 0 when the parse refuses the line before a run is begun.
  int begun = 0;
  uint32_t beginFlags = 0;
  std::vector<std::string> reports;
};

// name becomes the test name suffix; result is what ParseCommandLine must return; check runs on
// the controller after the parse.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;  // without the program
  bool result;
  std::function<void(const RecordingDlg&)> check;
};

// Lets gtest show a failing parameter by its name, since the std::function member has no printer.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseCommandLineTest : public testing::TestWithParam<ParseCase> {};

// Prepends "trx" as the program argument, as the cases list only what follows it; attempted is
// required by the call but not checked here.
TEST_P(ParseCommandLineTest, FillsRunForm) {
  const ParseCase& c = GetParam();
  EventLoop loop;
  RecordingDlg dlg(&loop);
  std::vector<std::string> args = {"trx"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  bool attempted = false;
  EXPECT_EQ(dlg.ParseCommandLine(args, &attempted), c.result);
  c.check(dlg);
}

// Name of the command row the parse left selected in activeTable.
const char* RowName(const RecordingDlg& dlg) { return dlg.activeTable[dlg.form.commandRow].name; }

// clang-format off
const ParseCase kCases[] = {
    {"DefaultsToDiff", {"/x/s", "/to=/d/"}, true,
     [](const RecordingDlg& d) {
       // With no /cmd, default settings select diff, and the run begins with kBeginCommandLine
       // alone. A command-line run turns off both confirmations, and the filter stays off without
       // filter options.
       EXPECT_STREQ(RowName(d), "diff");
       EXPECT_EQ(d.begun, 1);
       EXPECT_EQ(d.beginFlags, kBeginCommandLine);
       EXPECT_EQ(d.form.sources, std::vector<std::string>{"/x/s"});
       EXPECT_EQ(d.form.destDir, "/d/");
       EXPECT_TRUE(d.form.noConfirmStop);
       EXPECT_TRUE(d.form.noConfirmDel);
       EXPECT_FALSE(d.form.filter);
       EXPECT_TRUE(d.reports.empty());
     }},
    {"CommandIgnoresCase", {"/CMD=Sync_Update", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_STREQ(RowName(d), "sync_update"); }},
    {"MoveIsOverwriteUnderDefaults", {"/cmd=MOVE", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // With default settings, the move row overwrites always.
       EXPECT_EQ(d.activeTable[d.form.commandRow].mode, CopyMode::Move);
       EXPECT_EQ(d.activeTable[d.form.commandRow].overwrite, OverwriteRule::Always);
     }},
    {"VerifyCommandIsMarked", {"/cmd=verify", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_TRUE(d.form.verifyCommand); }},
    {"DeleteNeedsNoDestination", {"/cmd=delete", "/x/s"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.begun, 1); }},
    {"MissingDestinationIsUsage", {"/cmd=diff", "/x/s"}, false,
     [](const RecordingDlg& d) {
       // A copying command with sources but no destination begins no run and reports one message
       // starting with the usage text.
       EXPECT_EQ(d.begun, 0);
       ASSERT_EQ(d.reports.size(), 1u);
       EXPECT_EQ(d.reports[0].rfind("Usage: trx", 0), 0u);
     }},
    {"PseudoRowIsSelectable", {"/cmd=(all)", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_STREQ(RowName(d), "(all)"); }},
    {"SwitchesAndValues",
     {"/log=false", "/verify", "/verifyinfo=0", "/acl", "/stream=TRUE", "/wipe_del",
      "/recreate", "/reparse=0", "/low_io", "/skip_empty_dir=0", "/bufsize=64",
      "/disk_mode=SAME", "/dlsvt=always", "/time_allow=-2500", "/x/s", "/to=/d"},
     true,
     [](const RecordingDlg& d) {
       // "false" and "0" turn a switch off, while "TRUE" or a bare switch turn it on. /bufsize
       // stays as text, word values match in any case ("SAME"), and time_allow accepts a negative
       // number.
       EXPECT_FALSE(d.form.logEnabled);
       EXPECT_TRUE(d.form.verify);
       EXPECT_FALSE(d.form.verifyInfo);
       EXPECT_TRUE(d.form.acl);
       EXPECT_TRUE(d.form.altStream);
       EXPECT_TRUE(d.form.wipeDelete);
       EXPECT_TRUE(d.form.recreate);
       EXPECT_FALSE(d.form.reparse);
       EXPECT_TRUE(d.form.lowIo);
       EXPECT_FALSE(d.form.skipEmptyDir);
       EXPECT_EQ(d.form.bufferMiBText, "64");
       EXPECT_EQ(d.form.diskMode, DiskMode::kSame);
       EXPECT_EQ(d.form.dstTimeMode, DstTimeMode::kAlways);
       EXPECT_EQ(d.form.timeAllowMs, -2500);
     }},
    {"SpeedWords", {"/speed=12", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.speedLevel, kSpeedFull); }},
    {"SpeedSuspend", {"/speed=suspend", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.speedLevel, kSpeedSuspend); }},
    {"SpeedZero", {"/speed=0", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.speedLevel, kSpeedSuspend); }},
    {"SpeedLevel", {"/speed=5", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.speedLevel, 5); }},
    {"AutoSlow", {"/auto_slow", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.speedLevel, kSpeedAutoSlow); }},
    {"VerifyDoesNotShadowVerifyinfo", {"/verifyinfo", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // /verifyinfo sets only verifyInfo, so an option name is matched whole, not by the prefix
       // /verify.
       EXPECT_TRUE(d.form.verifyInfo);
       EXPECT_FALSE(d.form.verify);
     }},
    {"LinkDestSwitch", {"/linkdest=1", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // A value of 1 turns linkdest on with the 300000-entry table, the smallest the parse
       // accepts.
       EXPECT_TRUE(d.form.linkDest);
       EXPECT_EQ(d.form.linkHashSize, 300000);
     }},
    {"LinkDestTableSize", {"/linkdest=500000", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // A larger value is taken as the table size itself.
       EXPECT_TRUE(d.form.linkDest);
       EXPECT_EQ(d.form.linkHashSize, 500000);
     }},
    {"LinkDestTooSmall", {"/linkdest=1000", "/x/s", "/to=/d"}, false,
     [](const RecordingDlg& d) {
       // 1000 is below the 300000 floor, so it is refused with this exact message.
       ASSERT_EQ(d.reports.size(), 1u);
       EXPECT_EQ(d.reports[0], "Illegal Command: Too small(<300000) hashtable for linkdest");
     }},
    {"ForceStartLimit", {"/force_start=3", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // A count after force_start only raises the run limit to 3.
       EXPECT_EQ(d.form.forceStart, ForceStart::kLimitOnly);
       EXPECT_EQ(d.form.maxRunOverride, 3);
     }},
    {"ForceStartNow", {"/force_start", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // The bare switch starts at once and leaves no limit override (0).
       EXPECT_EQ(d.form.forceStart, ForceStart::kAtOnce);
       EXPECT_EQ(d.form.maxRunOverride, 0);
     }},
    {"FileLogWords", {"/filelog=TRUE", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.fileLogMode, FileLogMode::kAutoName); }},
    {"FileLogOff", {"/filelog=false", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.fileLogMode, FileLogMode::kOff); }},
    {"FileLogName", {"/filelog=run.log", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // A value that is not a true or false word is taken as the log file name.
       EXPECT_EQ(d.form.fileLogMode, FileLogMode::kGivenName);
       EXPECT_EQ(d.form.fileLogName, "run.log");
     }},
    {"ErrorStop", {"/error_stop", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_FALSE(d.form.nonstop); }},
    {"FiltersTurnFilterOn",
     {"/include=*.c;\"a;b\"", "/min_size=1K", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // A size filter turns on extendedFilter as well as filter. The include text is kept
       // verbatim, with its quotes and the ';' inside them.
       EXPECT_TRUE(d.form.filter);
       EXPECT_TRUE(d.form.extendedFilter);
       EXPECT_EQ(d.form.includeText, "*.c;\"a;b\"");
       EXPECT_EQ(d.form.minSizeText, "1K");
     }},
    {"PatternOnlyKeepsExtendedOff", {"/exclude=*.o", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // A name pattern alone turns on the filter but not the extended part.
       EXPECT_TRUE(d.form.filter);
       EXPECT_FALSE(d.form.extendedFilter);
     }},
    {"EstimateOnlyWhenGiven", {"/estimate", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_TRUE(d.form.estimate); }},
    {"NoConfirmStopCannotBeTurnedOff", {"/no_confirm_stop=false", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_TRUE(d.form.noConfirmStop); }},
    {"SourcesAfterToOption", {"/to=rel/d", "/x/s1", "/x/s2", "/x/s1"}, true,
     [](const RecordingDlg& d) {
       // A /to= given before the sources is kept as given, relative and unnormalised, unlike a
       // trailing destination, which is made absolute. The repeated /x/s1 is dropped, and
       // first-seen order is kept.
       EXPECT_EQ(d.form.destDir, "rel/d");  // an option /to= stays as given
       EXPECT_EQ(d.form.sources, (std::vector<std::string>{"/x/s1", "/x/s2"}));
     }},
    {"TrailingToIsMadeAbsolute", {"/x/s", "/to=/a/./b/"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.destDir, "/a/b/"); }},
    {"DoubleDashMakesPaths", {"/to=/d", "--", "/log", "/to=x"}, true,
     [](const RecordingDlg& d) {
       // After "--" every argument is a path, even ones shaped like options, so "/to=x" becomes a
       // source; the destination came from /to=/d before it.
       EXPECT_EQ(d.form.sources, (std::vector<std::string>{"/log", "/to=x"}));
     }},
    {"LongFormOptions", {"--cmd=update", "/x/s", "--to=/d/"}, true,
     [](const RecordingDlg& d) {
       // A "--" prefix works like "/", and a --to= after the sources is still taken as the
       // destination.
       EXPECT_STREQ(RowName(d), "update");
       EXPECT_EQ(d.form.destDir, "/d/");
     }},
    {"OptionAfterSourcesIsTooMany", {"/x/s", "/log", "/to=/d"}, false,
     [](const RecordingDlg& d) {
       // Once a source has been read, /log after it is refused with this message; only the
       // destination option may follow the sources.
       ASSERT_EQ(d.reports.size(), 1u);
       EXPECT_EQ(d.reports[0], "Too few/many argument: ");
     }},
    {"PostprocFalse", {"/postproc=false", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.finishAction, -1); }},
    {"UnknownOption", {"/logx"}, false,
     [](const RecordingDlg& d) {
       // The report names the unrecognised option, which is not taken as /log, then a blank line
       // and the usage text.
       ASSERT_EQ(d.reports.size(), 1u);
       EXPECT_EQ(d.reports[0].rfind("Illegal Command: /logx is not recognized.\r\n\r\nUsage:", 0),
                 0u);
     }},
    {"SelfInfoEndsParsing", {"/selfinfo", "/nosuch"}, true,
     [](const RecordingDlg& d) {
       // /selfinfo selects the info-only close mode and ends parsing, so the /nosuch after it is
       // never reported and the parse succeeds.
       EXPECT_EQ(d.form.closeMode, CloseMode::kInfoOnly);
       EXPECT_TRUE(d.reports.empty());
     }},
    {"AutoCloseAfterForceClose", {"/force_close", "/auto_close=0", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.closeMode, CloseMode::kForce); }},
    {"DeleteLimitsOffByDefault", {"/cmd=sync", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // Without limit options, -1 in both limits means no limit, and forcing a sync of an empty
       // source stays off.
       EXPECT_EQ(d.form.maxDelete, -1);
       EXPECT_EQ(d.form.maxDeletePct, -1);
       EXPECT_FALSE(d.form.forceSyncEmpty);
     }},
    {"DeleteLimits",
     {"/max_delete=0", "/MAX_DELETE_PCT=100", "--force_sync_empty", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) {
       // 0 is a real limit, not "off". Option names match in any case (MAX_DELETE_PCT), and the
       // "--" form works for a bare switch too.
       EXPECT_EQ(d.form.maxDelete, 0);
       EXPECT_EQ(d.form.maxDeletePct, 100);
       EXPECT_TRUE(d.form.forceSyncEmpty);
     }},
    {"LargeDeleteCount", {"/max_delete=+5000000000", "/force_sync_empty=0", "/x/s", "/to=/d"},
     true,
     [](const RecordingDlg& d) {
       // max_delete takes a leading '+' and values beyond 32 bits, and "=0" turns the switch off.
       EXPECT_EQ(d.form.maxDelete, 5000000000);
       EXPECT_FALSE(d.form.forceSyncEmpty);
     }},
    // Any non-zero value only asks to close after the run: it never selects another close mode.
    {"AutoCloseValueIsOnOff", {"/auto_close=4", "/x/s", "/to=/d"}, true,
     [](const RecordingDlg& d) { EXPECT_EQ(d.form.closeMode, CloseMode::kAfterRun); }},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, ParseCommandLineTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ParseCase>& info) {
                           // Table names become test names, so each must be unique and usable as
                           // an identifier.
                           return std::string(info.param.name);
                         });

// A limit that is not a whole number in range is refused, never taken as "no limit".
TEST(DeleteLimitOptionTest, BadValuesAreRefused) {
  // Each report ends with the raw text after '=', so an empty value gives the prefix alone.
  const char* kCount = "Illegal Command: Not a count(0 or more) for max_delete: ";
  const char* kShare = "Illegal Command: Not a percentage(0-100) for max_delete_pct: ";
  struct {
    const char* option;
    std::string report;
  } cases[] = {
      {"/max_delete=-1", std::string(kCount) + "-1"},
      {"/max_delete=abc", std::string(kCount) + "abc"},
      {"/max_delete=1e3", std::string(kCount) + "1e3"},
      {"/max_delete=", kCount},
      {"/max_delete=99999999999999999999", std::string(kCount) + "99999999999999999999"},
      {"/max_delete_pct=101", std::string(kShare) + "101"},
      {"/max_delete_pct=-5", std::string(kShare) + "-5"},
      {"/max_delete_pct=50%", std::string(kShare) + "50%"},
      {"/max_delete_pct=0x10", std::string(kShare) + "0x10"},
  };
  // A fresh controller for each case keeps reports from adding up across cases.
  for (const auto& c : cases) {
    EventLoop loop;
    RecordingDlg dlg(&loop);
    bool attempted = false;
    // A refused limit stops the parse before any run begins.
    EXPECT_FALSE(dlg.ParseCommandLine({"trx", c.option, "/x/s", "/to=/d"}, &attempted)) << c.option;
    EXPECT_EQ(dlg.begun, 0) << c.option;
    ASSERT_EQ(dlg.reports.size(), 1u) << c.option;
    EXPECT_EQ(dlg.reports[0], c.report);
  }
}

// Default 7 is returned for no value, "=", text with no leading digits and a leading minus. TRUE
// and false give 1 and 0, and numbers read like C literals: 0x1F is 31 and 017 is octal 15. "09"
// stops at the bad octal digit, giving 0, and "12abc" keeps 12. An overflow clamps to 2147483647,
// and "0x" gives 0.
TEST(ParseOptionValueTest, ReadsCIntegersAndWords) {
  struct {
    const char* rest;
    int expected;
  } cases[] = {
      {"", 7},        {"=", 7},      {"=TRUE", 1}, {"=false", 0},
      {"=12", 12},    {"=0x1F", 31}, {"=017", 15}, {"=09", 0},
      {"=12abc", 12}, {"=abc", 7},   {"=-3", 7},   {"=99999999999", 2147483647},
      {"=0x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseOptionValue(c.rest, 7), c.expected) << c.rest;
}

// Only an optional single sign followed by digits to the end is accepted. An empty text, a lone
// sign, a suffix, an exponent, a double sign and an int64 overflow all fail.
TEST(ParseSignedDecimalTest, AcceptsOnlyWholeNumbers) {
  int64_t v = 0;
  EXPECT_TRUE(ParseSignedDecimal("-2500", &v));
  EXPECT_EQ(v, -2500);
  EXPECT_TRUE(ParseSignedDecimal("+7", &v));
  EXPECT_EQ(v, 7);
  for (const char* bad : {"", "+", "12ms", "1e3", "+-1", "99999999999999999999"}) {
    EXPECT_FALSE(ParseSignedDecimal(bad, &v)) << bad;
  }
}

}  // namespace
}  // namespace trx

namespace trx {
namespace {

// Three sources in one string: ';' separates them, a space inside a path stays, and quotes keep
// the ';' in "/x/c;d". ignore_error 0 and disk_mode 2 are read as numbers by the parse.
JobRecord BackupJob() {
  JobRecord job;
  job.title = "Nightly";
  job.cmd = "SYNC";
  job.src = "/x/a b; \"/x/c;d\"; /x/e";
  job.dst = "/backup/";
  job.include_filter = "*.c";
  job.exclude_filter = "*.o";
  job.fromdate_filter = "-1D";
  job.maxsize_filter = "1G";
  job.estimate_mode = 1;
  job.disk_mode = 2;
  job.ignore_error = 0;
  job.acl = 1;
  job.verify = 1;
  job.filter = 1;
  return job;
}

// The job is found with a different case of its title. Its source string splits into three paths,
// ignore_error 0 turns nonstop off, disk_mode 2 gives kDiff, and a size filter turns the extended
// filter on. With sources and a destination the run begins.
TEST(ApplyJobTest, JobFillsTheRunForm) {
  EventLoop loop;
  RecordingDlg dlg(&loop);
  ASSERT_TRUE(dlg.settings.AddJob(BackupJob()));
  bool attempted = false;
  ASSERT_TRUE(dlg.ParseCommandLine({"trx", "/job=nightly"}, &attempted));
  const RunForm& f = dlg.form;
  EXPECT_STREQ(dlg.activeTable[dlg.form.commandRow].name, "sync");
  EXPECT_EQ(f.jobName, "Nightly");
  EXPECT_EQ(f.sources, (std::vector<std::string>{"/x/a b", "/x/c;d", "/x/e"}));
  EXPECT_EQ(f.destDir, "/backup/");
  EXPECT_EQ(f.includeText, "*.c");
  EXPECT_EQ(f.excludeText, "*.o");
  EXPECT_EQ(f.fromDateText, "-1D");
  EXPECT_EQ(f.maxSizeText, "1G");
  EXPECT_FALSE(f.nonstop);
  EXPECT_TRUE(f.acl);
  EXPECT_TRUE(f.verify);
  EXPECT_TRUE(f.filter);
  EXPECT_TRUE(f.extendedFilter);
  EXPECT_EQ(f.diskMode, DiskMode::kDiff);
  // A job that turns the estimate pass on keeps it while the setting is off.
  EXPECT_TRUE(f.estimate);
  EXPECT_EQ(dlg.begun, 1);
}

// The same controller parses three lines in turn, so each check also shows what the later job or
// option replaced.
TEST(ApplyJobTest, JobCarriesDeleteLimits) {
  EventLoop loop;
  RecordingDlg dlg(&loop);
  JobRecord job = BackupJob();
  job.max_delete = 100;
  job.max_delete_pct = 10;
  job.force_sync_empty = 1;
  ASSERT_TRUE(dlg.settings.AddJob(job));
  JobRecord loose = BackupJob();
  loose.title = "Loose";
  // The parse turns any negative job value into -1.
  loose.max_delete = -7;  // any negative number in the file: no limit
  ASSERT_TRUE(dlg.settings.AddJob(loose));
  bool attempted = false;
  ASSERT_TRUE(dlg.ParseCommandLine({"trx", "/job=Nightly"}, &attempted));
  EXPECT_EQ(dlg.form.maxDelete, 100);
  EXPECT_EQ(dlg.form.maxDeletePct, 10);
  EXPECT_TRUE(dlg.form.forceSyncEmpty);
  // A later option sets the limit for this run only.
  ASSERT_TRUE(dlg.ParseCommandLine({"trx", "/job=Loose", "/max_delete=3"}, &attempted));
  EXPECT_EQ(dlg.form.maxDelete, 3);
  EXPECT_EQ(dlg.form.maxDeletePct, -1);
  EXPECT_FALSE(dlg.form.forceSyncEmpty);
  // Of two different jobs, the later one wins, so Loose's -1 replaces Nightly's 100.
  ASSERT_TRUE(dlg.ParseCommandLine({"trx", "/job=Nightly", "/job=Loose"}, &attempted));
  EXPECT_EQ(dlg.form.maxDelete, -1);
}

// Options apply in command-line order: the job overrides the earlier /acl=0, and the later /cmd
// replaces the job's sync. A source on the line replaces the job's sources, while the job's
// destination stays.
TEST(ApplyJobTest, LaterOptionsAndSourcesOverrideTheJob) {
  EventLoop loop;
  RecordingDlg dlg(&loop);
  ASSERT_TRUE(dlg.settings.AddJob(BackupJob()));
  bool attempted = false;
  ASSERT_TRUE(
      dlg.ParseCommandLine({"trx", "/acl=0", "/job=Nightly", "/cmd=diff", "/x/only"}, &attempted));
  EXPECT_STREQ(dlg.activeTable[dlg.form.commandRow].name, "diff");
  EXPECT_TRUE(dlg.form.acl);  // the job came after /acl=0
  EXPECT_EQ(dlg.form.sources, std::vector<std::string>{"/x/only"});
  EXPECT_EQ(dlg.form.destDir, "/backup/");
}

// Naming the same job again, in any case, clears jobName but keeps what the first application set,
// such as destDir.
TEST(ApplyJobTest, SameJobTwiceDeselectsIt) {
  EventLoop loop;
  RecordingDlg dlg(&loop);
  ASSERT_TRUE(dlg.settings.AddJob(BackupJob()));
  bool attempted = false;
  ASSERT_TRUE(dlg.ParseCommandLine({"trx", "/job=Nightly", "/job=NIGHTLY"}, &attempted));
  EXPECT_EQ(dlg.form.jobName, "");
  EXPECT_EQ(dlg.form.destDir, "/backup/");
}

// A job command that matches no row applies nothing from the job, so with no sources the parse
// ends with the usage text.
TEST(ApplyJobTest, JobWithUnknownCommandAppliesNothing) {
  EventLoop loop;
  RecordingDlg dlg(&loop);
  JobRecord job = BackupJob();
  job.cmd = "nosuch";
  ASSERT_TRUE(dlg.settings.AddJob(job));
  bool attempted = false;
  EXPECT_FALSE(dlg.ParseCommandLine({"trx", "/job=Nightly"}, &attempted));
  EXPECT_EQ(dlg.form.jobName, "");
  ASSERT_EQ(dlg.reports.size(), 1u);  // nothing to execute: the usage text
  EXPECT_EQ(dlg.reports[0].rfind("Usage: trx", 0), 0u);
}

// The report carries the job name as given on the command line.
TEST(ApplyJobTest, UnknownJobIsReported) {
  EventLoop loop;
  RecordingDlg dlg(&loop);
  bool attempted = false;
  EXPECT_FALSE(dlg.ParseCommandLine({"trx", "/job=Missing", "/x/s", "/to=/d"}, &attempted));
  ASSERT_EQ(dlg.reports.size(), 1u);
  EXPECT_EQ(dlg.reports[0], "Illegal Command: Specified Job can not be found: Missing");
}

// The added action is found at index 4, after the actions that come with the settings, where
// Shutdown is 3. FALSE gives -1, and an unmatched title gives 0.
TEST(PostProcTest, SelectsFinishActions) {
  EventLoop loop;
  RecordingDlg dlg(&loop);
  FinishActionRecord mine;
  mine.title = "Notify me";
  mine.flags = 0;
  ASSERT_TRUE(dlg.settings.AddFinAct(mine));
  struct {
    const char* option;
    int expected;
  } cases[] = {{"/postproc=Shutdown", 3},
               {"/postproc=Notify me", 4},
               {"/postproc=FALSE", -1},
               {"/postproc=nothing", 0}};
  for (const auto& c : cases) {
    // Reset so each case starts from 0 on the reused controller.
    dlg.form.finishAction = 0;
    bool attempted = false;
    ASSERT_TRUE(dlg.ParseCommandLine({"trx", c.option, "/x/s", "/to=/d"}, &attempted));
    EXPECT_EQ(dlg.form.finishAction, c.expected) << c.option;
  }
}

}  // namespace
}  // namespace trx
