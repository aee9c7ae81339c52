// The controller's drain of the engine's listing lines through the real event loop: a listing
// run prints its lines on standard output (LF line ends) and into its per-file log (CR LF),
// and changes nothing on disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/file_sys.h"
#include "frontend/event_loop.h"
#include "frontend/main_dlg.h"
#include "settings/jobs.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

class ListingDlg : public TMainDlg {
 public:
  explicit ListingDlg(EventLoop* loop) : TMainDlg(loop, FileSys::Default()) {}
  void ReportError(std::string_view message) override { reports.emplace_back(message); }
  using TMainDlg::ReportError;
  std::vector<std::string> reports;
};

// Sends standard output into a file for the object's life.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) {
    fflush(stdout);
    saved = dup(1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || fd < 0 || dup2(fd, 1) < 0) ADD_FAILURE() << "stdout capture";
    if (fd >= 0) close(fd);
  }
  ~StdoutCapture() {
    fflush(stdout);
    if (saved >= 0) {
      dup2(saved, 1);
      close(saved);
    }
  }

 private:
  int saved = -1;
};

TEST(ListingDrainTest, ListingPrintsItsLinesAndChangesNothing) {
  ScopedTz utc("UTC0");
  test::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::string src = tmp.Sub("src");
  const std::string dst = tmp.Sub("dst");
  const std::string user = tmp.Sub("user");
  ASSERT_TRUE(test::MakeTestDirs(src + "/sub"));
  ASSERT_TRUE(test::MakeTestDir(user, 0700));
  test::FileSpec a;
  a.content = std::string(2048, 'a');
  a.mtimeNs = int64_t{1714555800} * 1000000000;  // 2024-05-01 09:30:00 UTC
  ASSERT_TRUE(test::WriteTestFile(src + "/a.txt", a));
  ASSERT_TRUE(test::WriteTestFile(src + std::string("/new\nline"), "n"));

  // The run registers with other running copies: in a directory of its own, not the user's.
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", tmp.Path().c_str(), 1), 0);
  EventLoop loop;
  ASSERT_TRUE(loop.Init());
  ListingDlg dlg(&loop);
  ASSERT_TRUE(dlg.settings.Load(user.c_str(), nullptr, nullptr));
  dlg.form.InitFromSettings(dlg.settings);
  dlg.form.logEnabled = false;
  dlg.form.fileLogMode = FileLogMode::kAutoName;
  dlg.activeTable = BuildActiveTable(dlg.settings.move_attr, dlg.settings.test_mode);
  dlg.form.commandRow = FindCommandRow(dlg.activeTable, "diff", false);
  ASSERT_GE(dlg.form.commandRow, 0);
  dlg.form.sources = {src};
  dlg.form.destDir = dst + "/";
  // A listing of a copy command changed nothing: it gets no finish action.
  FinishActionRecord act;
  act.title = "Marker";
  act.cmd = ": > \"" + tmp.Sub("finished") + "\"";
  act.flags = kFinActWaitCmd;
  dlg.settings.finishActions.insert(dlg.settings.finishActions.begin(), act);
  dlg.form.finishAction = 0;

  const std::string outPath = tmp.Sub("stdout");
  {
    StdoutCapture capture(outPath);
    ASSERT_TRUE(dlg.BeginRun(kBeginListing | kBeginCommandLine));
    EXPECT_EQ(loop.Run(&dlg), 0);
  }
  EXPECT_TRUE(dlg.reports.empty()) << ::testing::PrintToString(dlg.reports);
  struct stat st;
  EXPECT_NE(lstat(dst.c_str(), &st), 0) << "a listing makes nothing";
  EXPECT_NE(lstat(tmp.Sub("finished").c_str(), &st), 0) << "nor runs a finish action";

  const std::string out = test::ReadTestFile(outPath);
  const std::string fileLine = "+ " + dst + "/src/a.txt   <20240501-093000 2,048>";
  EXPECT_NE(out.find(fileLine + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("+ " + dst + "/src/new\\x0Aline   <"), std::string::npos) << out;
  EXPECT_NE(out.find("+ " + dst + "/src/sub/   <"), std::string::npos) << out;
  EXPECT_NE(out.find(" (Listing only)"), std::string::npos) << out;
  EXPECT_NE(out.find("---- Listing Done ----"), std::string::npos) << out;
  EXPECT_EQ(out.find('\r'), std::string::npos);
  // The lines come between the header and the footer.
  EXPECT_LT(out.find(std::string(49, '-')), out.find(fileLine));
  EXPECT_LT(out.find(fileLine), out.find("---- Listing Done ----"));

  ASSERT_FALSE(dlg.lastFileLogName.empty());
  const std::string log = test::ReadTestFile(dlg.lastFileLogName);
  EXPECT_NE(log.find(fileLine + "\r\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace trx
