// The texts of the log header, the run description and the footer.
#include "frontend/log_text.h"

#include <gtest/gtest.h>

#include "frontend/program_info.h"

namespace trx {
namespace {

// The first six fields show up as 2024/03/05 07:08:09 in every expected header, footer and file
// name below.
const LocalTime kTime = {2024, 3, 5, 7, 8, 9, 0, 2};

// Built from the same VersionText and AdminSuffix the formatter reads, so the expected program
// line hard-codes neither value, only the fixed text and the start time.
std::string ProgramLine() {
  return std::string("trx(ver") + VersionText() + AdminSuffix() +
         ") start at 2024/03/05 07:08:09\r\n";
}

// One info object is filled in step by step. With no runText the header is only the equals rule
// and the program line. Once runText is set, a closing dashes rule follows it.
TEST(LogHeaderTest, Forms) {
  const std::string equals(49, '=');
  const std::string dashes(49, '-');
  LogHeaderInfo info;
  info.startTime = kTime;
  EXPECT_EQ(FormatLogHeader(info), equals + "\r\n" + ProgramLine());

  info.runText = "<Source>  /a\r\n";
  EXPECT_EQ(FormatLogHeader(info),
            equals + "\r\n" + ProgramLine() + info.runText + dashes + "\r\n");

  // With withFileLog set, the header names fileLogName. Because finishAction is non-zero, a
  // <PostPrc> line with finishTitle comes before the closing rule.
  info.fileLogName = "/u/Log/x.log";
  info.withFileLog = true;
  info.finishAction = 3;
  info.finishTitle = "Shutdown";
  EXPECT_EQ(FormatLogHeader(info), equals + "\r\n" + ProgramLine() + info.runText +
                                       "<FileLog> /u/Log/x.log\r\n<PostPrc> Shutdown\r\n" + dashes +
                                       "\r\n");

  // With only withLastFileLog set, <FileLog> shows lastFileLogName instead. finishAction 0 drops
  // the <PostPrc> line even though finishTitle is still "Shutdown".
  info.withFileLog = false;
  info.withLastFileLog = true;
  info.lastFileLogName = "/u/Log/prev.log";
  info.finishAction = 0;
  EXPECT_EQ(FormatLogHeader(info), equals + "\r\n" + ProgramLine() + info.runText +
                                       "<FileLog> /u/Log/prev.log\r\n" + dashes + "\r\n");
}

// Sources are joined with "; " and the one holding a space is quoted. Options follow the command
// as "(with ...)" in the order PerfectVerify ACL AltStream, and the job line comes last.
TEST(RunTextTest, CopyWithOptionsAndJob) {
  RunTextInfo info;
  info.sources = {"/a", "/b c"};
  info.destDir = "/d/";
  info.includeText = "*.c";
  info.commandText = "Diff (Size/Date)";
  info.verifyBoth = true;
  info.acl = true;
  info.stream = true;
  info.jobName = "Nightly";
  EXPECT_EQ(BuildRunText(info),
            "<Source>  /a; \"/b c\"\r\n<DestDir> /d/\r\n<Include> *.c\r\n"
            "<Command> Diff (Size/Date) (with PerfectVerify ACL AltStream)\r\n"
            "<JobName> Nightly\r\n");
}

// isDelete drops the <DestDir> line although destDir is set. A newline becomes \x0A and a
// backslash \x5C, and the backslash the escape adds is not escaped again. wipeDel shows as
// OverWrite.
TEST(RunTextTest, DeleteHasNoDestinationAndEscapesEachSourceOnce) {
  RunTextInfo info;
  info.sources = {"/a\nb", "/c\\d"};
  info.destDir = "/never/shown";
  info.commandText = "Delete all";
  info.isDelete = true;
  info.wipeDel = true;
  EXPECT_EQ(BuildRunText(info),
            "<Source>  /a\\x0Ab; /c\\x5Cd\r\n<Command> Delete all (with OverWrite)\r\n");
}

// In a verify run, verify adds no PerfectVerify word while listing still shows "Listing only";
// listToFileLog adds nothing to the text.
TEST(RunTextTest, VerifyModeShowsNoOptionsButListing) {
  RunTextInfo info;
  info.sources = {"/a"};
  info.destDir = "/d";
  info.commandText = "Verify";
  info.isVerify = true;
  info.verify = true;
  info.listing = true;
  info.listToFileLog = true;
  EXPECT_EQ(BuildRunText(info),
            "<Source>  /a\r\n<DestDir> /d\r\n<Command> Verify (Listing only)\r\n");
}

// The first flag adds a leading CR LF, and the second adds the " No Errors" line with a blank line
// after it. The summary and the timed result line follow either way.
TEST(LogFooterTest, Forms) {
  EXPECT_EQ(FormatLogFooter(true, true, "S", "(ErrFiles : 0 / ErrDirs : 0)", kTime),
            "\r\n No Errors\r\n\r\nS\r\n\r\nResult : (ErrFiles : 0 / ErrDirs : 0) at "
            "2024/03/05 07:08:09\r\n\r\n");
  EXPECT_EQ(FormatLogFooter(false, true, "S", "R", kTime),
            " No Errors\r\n\r\nS\r\n\r\nResult : R at 2024/03/05 07:08:09\r\n\r\n");
  EXPECT_EQ(FormatLogFooter(true, false, "S", "R", kTime),
            "\r\nS\r\n\r\nResult : R at 2024/03/05 07:08:09\r\n\r\n");
}

// The start time as YYYYMMDD-HHMMSS, then the counter in plain decimal with no padding, e.g. 12
// gives "-12.log".
TEST(FileLogNameTest, AutomaticName) {
  EXPECT_EQ(AutoFileLogName(kTime, 0), "20240305-070809-0.log");
  EXPECT_EQ(AutoFileLogName(kTime, 12), "20240305-070809-12.log");
}

}  // namespace
}  // namespace trx
