// The summary block and result lines built from statistics snapshots.
#include "frontend/status_text.h"

#include <gtest/gtest.h>

namespace trx {
namespace {

RunStats CopyStats() {
  RunStats s;
  s.elapsedMs = 2000;
  s.execElapsedMs = 2000;
  s.total.readTrans = 20 * 1048576LL;
  s.total.writeTrans = 20 * 1048576LL;
  s.total.writeFiles = 1234;
  s.total.writeDirs = 5;
  return s;
}

TEST(StatusTextTest, CopySummary) {
  RunStats s = CopyStats();
  // Decimal units by default: 20,971,520 B / 2 s = 10.5 MB/s and 1234 / 2 = 617.0 files/s.
  // Directories appear in parentheses, and lines are joined by \r\n with none after the last.
  EXPECT_EQ(BuildStatusText(s, {}),
            "TotalRead  = 20 MiB\r\nTotalWrite = 20 MiB\r\nTotalFiles = 1,234 (5)\r\n"
            "TotalTime  = 2.0 sec\r\nTransRate  = 10.5 MB/s\r\nFileRate   = 617.0 files/s");
  s.total.skipFiles = 3;
  s.total.skipTrans = 1024;
  s.total.delFiles = 2;
  StatusTextInfo info;
  info.flags = CF_LINKDEST;
  info.binaryUnits = true;
  info.verifyFlags = VF_VERIFY_BOTH;
  s.total.linkFiles = 7;
  s.total.verifyFiles = 1234;
  s.total.verifyTrans = 20 * 1048576LL;
  // binaryUnits turns the rate into 10.0 MiB/s, and CF_LINKDEST appends the link count as /7. The
  // skip and delete lines appear because their counts are non-zero, and the verify lines because
  // verifyFlags is set; 1024 skipped bytes round to 0.0 MiB.
  EXPECT_EQ(BuildStatusText(s, info),
            "TotalRead  = 20 MiB\r\nTotalWrite = 20 MiB\r\nTotalFiles = 1,234/7 (5)\r\n"
            "TotalSkip  = 0.0 MiB\r\nSkipFiles  = 3 (0)\r\n"
            "TotalDel   = 0.0 MiB\r\nDelFiles   = 2 (0)\r\n"
            "TotalTime  = 2.0 sec\r\nTransRate  = 10.0 MiB/s\r\nFileRate   = 617.0 files/s\r\n"
            "VerifyRead = 20 MiB\r\nVerifyFiles= 1,234");
}

TEST(StatusTextTest, DeleteAndVerifyAndEstimate) {
  RunStats s;
  s.execElapsedMs = 500;
  s.total.delFiles = 10;
  s.total.delDirs = 2;
  s.total.delTrans = 2 * 1048576LL;
  StatusTextInfo del;
  del.mode = CopyMode::Delete;
  // Delete mode shows only the delete lines, the time and the file rate: 10 files / 0.5 s = 20.0.
  EXPECT_EQ(BuildStatusText(s, del),
            "TotalDel   = 2.0 MiB\r\nDelFiles   = 10 (2)\r\nTotalTime  = 0.5 sec\r\n"
            "FileRate   = 20.0 files/s");
  StatusTextInfo verify;
  verify.mode = CopyMode::Verify;
  s.total.verifyTrans = 1048576;
  s.total.verifyFiles = 4;
  EXPECT_EQ(BuildStatusText(s, verify), "VerifyRead = 1.0 MiB\r\nVerifyFiles= 4");
  s.estimating = 1;
  s.elapsedMs = 0;  // taken as 1 ms
  s.preTotal.readFiles = 3;
  // 3 files in the 1 ms the zero is taken as gives 3,000 files/s.
  EXPECT_EQ(BuildStatusText(s, {}),
            "---- Estimating ... ----\r\nPreTrans = 0.0 MiB\r\nPreFiles = 3 (0)\r\n"
            "PreTime  = 0.0 sec\r\nPreRate  = 3,000 files/s");
}

TEST(StatusTextTest, ResultLines) {
  RunStats s;
  LocalTime end = {2024, 1, 2, 3, 4, 5, 0, 0};
  EXPECT_EQ(BuildResultText(s, false, end), "Finished.\r\n  (2024/01/02 03:04:05)");
  // Passing true adds the file and directory error counts to the finished line.
  EXPECT_EQ(BuildResultText(s, true, end),
            "Finished. (ErrorFiles : 0  ErrorDirs : 0)\r\n  (2024/01/02 03:04:05)");
  s.total.errDirs = 1;
  EXPECT_EQ(BuildErrorCountText(s), "(ErrFiles : 0 / ErrDirs : 1)");
}

}  // namespace
}  // namespace trx
