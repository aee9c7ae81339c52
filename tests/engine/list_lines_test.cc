// Listing and per-file log lines: the exact line formats, the listing buffer's reserve
// protocol (growth, ListNotify, dropping when nobody drains), and whole runs that list through
// the engine's own threads (real copy, listing, estimate pass).
#include "engine/list_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "foundation/file_time.h"
#include "tests/support/engine_harness.h"
#include "tests/support/scoped_tz.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_builder.h"

namespace trx {
namespace {

using std::chrono::milliseconds;

// 2024-05-01 09:30:00 UTC as a file time.
const int64_t kMay1 = FileTimeFromUnixNs(int64_t{1714555800} * 1000000000);

// Formats one entry line into a string of kListHeadroom bytes, then trims it to the length
// FormatListLine returns. A value of -1 for mtime or size leaves that field out, as the "no
// information" case shows.
std::string ListText(std::string_view path, uint32_t kind, int64_t mtime = -1, int64_t size = -1,
                     const ListDigest* digest = nullptr) {
  std::string room(kListHeadroom, '\0');
  size_t n = FormatListLine(room.data(), path, kind, mtime, size, digest);
  room.resize(n);
  return room;
}

// Works like ListText for a verify line: FormatVerifyLine writes into the headroom-sized room, and
// its returned count sets the final length.
std::string VerifyText(std::string_view name, std::string_view text, uint32_t flags) {
  std::string room(kListHeadroom, '\0');
  room.resize(FormatVerifyLine(room.data(), name, text, flags));
  return room;
}

// ---------------------------------------------------------------------------------------------
// Line formats

struct LineCase {
  // The label printed when this case fails.
  const char* what;
  std::string path;
  uint32_t kind;
  // -1 here or in size leaves that field out of the angle brackets. When nothing is left to show,
  // no brackets appear at all.
  int64_t mtime;
  int64_t size;
  // When set, the case passes in the shared four-byte digest built in the test body.
  bool withDigest;
  std::string expected;
};

// The cases fix the rules. Sizes are grouped by thousands with commas and times are shown as
// date-hyphen-time. Deletions start with "-". Directories get a trailing "/" and links "->" with
// no size. Hard links show "=>" with neither size nor digest. Control bytes, invalid UTF-8, the
// backslash and the bidi override are escaped as \xHH. LK_RAW prints the text alone.
TEST(ListLineFormatTest, EntryLines) {
  // Local time is UTC here, so kMay1 prints as 20240501-093000.
  ScopedTz utc("UTC0");
  // These bytes print as lowercase hex 0ab1ff00. The name "XXH3" comes out in lowercase unless
  // LK_HASH_UPPER is set.
  static const uint8_t kBytes[] = {0x0a, 0xb1, 0xff, 0x00};
  const LineCase cases[] = {
      {"file", "/d/a.txt", LK_FILE, kMay1, 1234, false, "+ /d/a.txt   <20240501-093000 1,234>\r\n"},
      {"1000", "/d/a", LK_FILE, kMay1, 1000, false, "+ /d/a   <20240501-093000 1,000>\r\n"},
      {"999", "/d/a", LK_FILE, kMay1, 999, false, "+ /d/a   <20240501-093000 999>\r\n"},
      {"0", "/d/a", LK_FILE, kMay1, 0, false, "+ /d/a   <20240501-093000 0>\r\n"},
      {"millions", "/d/a", LK_FILE, -1, 1234567, false, "+ /d/a   <1,234,567>\r\n"},
      {"six digits", "/d/a", LK_FILE, -1, 100000, false, "+ /d/a   <100,000>\r\n"},
      {"huge", "/d/a", LK_FILE, -1, 9223372036854775807, false,
       "+ /d/a   <9,223,372,036,854,775,807>\r\n"},
      {"no information", "/d/a", LK_FILE, -1, -1, false, "+ /d/a\r\n"},
      {"hard link hides size", "/d/h", LK_HARDLINK, -1, 1234, true, "+ /d/h =>\r\n"},
      {"symlink", "/d/l", LK_LINK, kMay1, 77, true, "+ /d/l ->   <20240501-093000>\r\n"},
      {"directory", "/d/sub", LK_DIR, kMay1, -1, false, "+ /d/sub/   <20240501-093000>\r\n"},
      {"missing parent", "/d", LK_DIR, -1, -1, false, "+ /d/\r\n"},
      {"no double slash", "/", LK_DIR, -1, -1, false, "+ /\r\n"},
      {"directory link", "/d/j", LK_DIR | LK_LINK, kMay1, -1, false,
       "+ /d/j/ ->   <20240501-093000>\r\n"},
      {"deleted file", "/x/a", LK_DELETE, kMay1, 5, false, "- /x/a   <20240501-093000 5>\r\n"},
      {"deleted link", "/x/l", LK_DELETE | LK_LINK, kMay1, 5, false,
       "- /x/l ->   <20240501-093000>\r\n"},
      {"deleted dir", "/x/d", LK_DELETE | LK_DIR, kMay1, -1, false,
       "- /x/d/   <20240501-093000>\r\n"},
      {"verify ok", "/d/a", LK_VERIFYOK, kMay1, 1234, true,
       " VerifyOK /d/a   <20240501-093000 1,234 xxh3=0ab1ff00>\r\n"},
      {"verify failed", "/d/a", LK_ALERT | LK_BLANK, -1, -1, false, "  /d/a !!\r\n"},
      {"skip", "/s/a", LK_SKIP, kMay1, 3, false, " Skip /s/a   <20240501-093000 3>\r\n"},
      {"upper digest", "/d/a", LK_FILE | LK_HASH_UPPER, kMay1, 1, true,
       "+ /d/a   <20240501-093000 1 XXH3=0ab1ff00>\r\n"},
      {"digest only", "/d/a", LK_FILE, -1, -1, true, "+ /d/a   <xxh3=0ab1ff00>\r\n"},
      {"time and digest", "/d/a", LK_FILE, kMay1, -1, true,
       "+ /d/a   <20240501-093000 xxh3=0ab1ff00>\r\n"},
      {"control bytes", std::string("/d/a\nb\x7f\x1b[2J\0z", 13), LK_FILE, -1, -1, false,
       "+ /d/a\\x0Ab\\x7F\\x1B[2J\\x00z\r\n"},
      {"utf-8 kept, invalid bytes escaped", "/d/\xc3\xa9\xff", LK_FILE, -1, -1, false,
       "+ /d/\xc3\xa9\\xFF\r\n"},
      {"backslash escaped", "\\x0A", LK_FILE, -1, -1, false, "+ \\x5Cx0A\r\n"},
      {"bidi override escaped", "/d/a\xe2\x80\xaetxt", LK_FILE, -1, -1, false,
       "+ /d/a\\xE2\\x80\\xAEtxt\r\n"},
      {"raw", "CreateFile(Permission denied 13) : /d/a", LK_RAW | LK_DIR, kMay1, 5, true,
       "CreateFile(Permission denied 13) : /d/a\r\n"},
  };
  // Holds the name, the bytes and the byte count, and is shared by every case whose withDigest is
  // true.
  ListDigest digest{"XXH3", kBytes, sizeof(kBytes)};
  for (const LineCase& c : cases) {
    EXPECT_EQ(ListText(c.path, c.kind, c.mtime, c.size, c.withDigest ? &digest : nullptr),
              c.expected)
        << c.what;
  }
}

// Nine hours east of UTC, 09:30 becomes 18:30 on the same day.
TEST(ListLineFormatTest, TimeIsLocal) {
  ScopedTz tokyo("JST-9");
  EXPECT_EQ(ListText("/d/a", LK_FILE, kMay1), "+ /d/a   <20240501-183000>\r\n");
}

TEST(ListLineFormatTest, OverlongTextIsCutInsideTheHeadroom) {
  // Only escapes can make a shown path this long: every byte a control byte.
  std::string path(60000, '\x01');
  // Each 0x01 escapes to four characters, so 60000 bytes would give 240000. The cut ends on a
  // whole escape, adds "...", and still keeps the slash, the arrow and the time after it.
  std::string line = ListText(path, LK_DIR | LK_LINK, kMay1, 1, nullptr);
  EXPECT_LE(line.size(), kListHeadroom);
  EXPECT_NE(line.find("\\x01.../ ->   <"), std::string::npos);
  // A cut never splits a character.
  std::string wide;
  while (wide.size() < kListTextMax + 10) wide += "\xe2\x82\xac";  // the euro sign
  // The string is at least kListTextMax + 10 bytes of three-byte characters, so the text has to be
  // cut.
  line = ListText(wide, LK_FILE);
  // Guards the subtraction below, which takes away 2 bytes for "+ " and 5 for "...\r\n".
  ASSERT_GT(line.size(), 7u);
  std::string_view kept(line.data() + 2, line.size() - 2 - 5);  // "+ " ... "...\r\n"
  // A cut made between characters leaves a whole number of three-byte euro signs.
  EXPECT_EQ(kept.size() % 3, 0u);
  EXPECT_EQ(line.substr(line.size() - 5), "...\r\n");
}

// The flags pick the indent (one, two or four spaces) and the label. With text, the line ends in "
// : text"; without it, the name ends in ":". When VerifyNG, VerifyOK and Info are all set,
// VerifyOK wins. The name and the text are escaped the same way.
TEST(ListLineFormatTest, VerifyLines) {
  struct VerifyCase {
    std::string name;
    std::string text;
    uint32_t flags;
    std::string expected;
  };
  const VerifyCase cases[] = {
      {"/src/dir/", "", 0, "/src/dir/:\r\n"},
      {"a.txt", "{done=1}", VR_INDENT2 | VR_VERIFYOK, "  VerifyOK: a.txt : {done=1}\r\n"},
      {"b.txt", "", VR_INDENT2 | VR_NOINFO, "  NoInfo: b.txt:\r\n"},
      {"l", "", VR_INDENT2 | VR_SYMLINK, "  Symlink/etc: l:\r\n"},
      {"x", "", VR_INDENT1 | VR_SIZENG, " SizeNG: x:\r\n"},
      {"x", "", VR_INDENT4 | VR_VERIFYNG, "    VerifyNG: x:\r\n"},
      {"x", "t", VR_READERR, "ReadErr: x : t\r\n"},
      {"x", "", VR_INFOERR, "InfoErr: x:\r\n"},
      {"x", "", VR_INFO, "Info: x:\r\n"},
      {"x", "", VR_VERIFYNG | VR_VERIFYOK | VR_INFO, "VerifyOK: x:\r\n"},
      {"x\ny", "a\rb", VR_INFO, "Info: x\\x0Ay : a\\x0Db\r\n"},
  };
  for (const VerifyCase& c : cases) {
    EXPECT_EQ(VerifyText(c.name, c.text, c.flags), c.expected) << c.name << " " << c.flags;
  }
  // The stream text shows at most 511 characters.
  std::string line = VerifyText("x", std::string(600, 'z'), VR_INFO);
  // 600 characters go in and 511 come out, with no "..." marker.
  EXPECT_EQ(line, "Info: x : " + std::string(511, 'z') + "\r\n");
}

// ---------------------------------------------------------------------------------------------
// The buffer

struct NotifyProbe {
  // The buffer drained from inside the notify. It is set only when drain is true.
  ListBuf* buf = nullptr;
  bool drain = false;
  // Counts every notify call, whether or not it drains.
  int calls = 0;
  std::string drained;
};

// Counts the call and, when asked, moves the buffer's text into drained, then always answers true.
bool ProbeNotify(void* ctx) {
  auto* probe = static_cast<NotifyProbe*>(ctx);
  ++probe->calls;
  if (probe->drain) probe->buf->Drain(&probe->drained);
  return true;
}

// Append hands the writer the reserved room. The writer copies the line and returns its length as
// the count of bytes written.
bool AppendLine(ListBuf* buf, NotifyProbe* probe, const std::string& line) {
  return buf->Append(&ProbeNotify, probe, [&](char* room) {
    std::copy(line.begin(), line.end(), room);
    return line.size();
  });
}

// Before Allocate there is no buffer, so Append fails and never calls the notify.
TEST(ListBufTest, WithoutBufferNoLine) {
  ListBuf buf;
  NotifyProbe probe;
  EXPECT_FALSE(buf.Exists());
  EXPECT_FALSE(AppendLine(&buf, &probe, "x\r\n"));
  EXPECT_EQ(probe.calls, 0);
}

// Each line is about 1005 bytes, so 10000 lines pass 10 MB. The committed size grows from kCommit
// to kLimit and never goes past it. Once the buffer is full, the notify drains it, so every Append
// still succeeds.
TEST(ListBufTest, GrowsByOneMiBThenAsksForADrain) {
  ListBuf buf;
  ASSERT_TRUE(buf.Allocate());
  EXPECT_EQ(buf.Committed(), ListBuf::kCommit);
  NotifyProbe probe;
  probe.buf = &buf;
  probe.drain = true;
  const std::string line(1000, 'a');
  std::string all;
  size_t maxCommitted = 0;
  for (int i = 0; i < 10000; ++i) {
    // The number in front makes every line distinct, so a lost or swapped line shows up in the
    // final comparison.
    std::string numbered = std::to_string(i) + line + "\r\n";
    ASSERT_TRUE(AppendLine(&buf, &probe, numbered)) << i;
    all += numbered;
    maxCommitted = std::max(maxCommitted, buf.Committed());
  }
  EXPECT_EQ(maxCommitted, ListBuf::kLimit);
  EXPECT_GE(probe.calls, 2);
  // Picks up whatever was appended after the last notify.
  buf.Drain(&probe.drained);
  EXPECT_EQ(probe.drained, all);  // nothing lost, nothing reordered
  EXPECT_EQ(buf.Used(), 0u);
}

TEST(ListBufTest, NeverDrainedDropsLinesAtTheLimit) {
  ListBuf buf;
  ASSERT_TRUE(buf.Allocate());
  NotifyProbe probe;  // answers every ListNotify without draining
  const std::string line = std::string(1000, 'b') + "\r\n";
  int stored = 0;
  int dropped = 0;
  // The test expects drops, so kLimit has to be below 6000 lines of 1002 bytes, about 6 MB.
  for (int i = 0; i < 6000; ++i) {
    if (AppendLine(&buf, &probe, line)) {
      ++stored;
    } else {
      ++dropped;
    }
  }
  EXPECT_EQ(buf.Committed(), ListBuf::kLimit);
  EXPECT_LE(buf.Used(), ListBuf::kLimit);
  // The buffer stops taking lines only when it is within kListHeadroom plus one line of kLimit.
  EXPECT_GT(buf.Used(), ListBuf::kLimit - kListHeadroom - line.size());
  // Lines are stored whole or not at all, so the used size is an exact multiple of the line.
  EXPECT_EQ(static_cast<size_t>(stored) * line.size(), buf.Used());
  EXPECT_GT(dropped, 0);
  // Growing to kLimit asks for nothing. Only a line that does not fit calls the notify, and it
  // does so once.
  EXPECT_EQ(probe.calls, dropped);  // each dropped line asked once
  // Once drained, lines are stored again.
  std::string out;
  buf.Drain(&out);
  // Draining frees room in the committed buffer, so the same line fits again.
  EXPECT_TRUE(AppendLine(&buf, &probe, line));
  buf.Free();
  EXPECT_FALSE(buf.Exists());
}

// ---------------------------------------------------------------------------------------------
// Whole runs

class ListRunTest : public ::testing::Test {
 protected:
  // Fixed mtimes on a.txt and sub make those two lines exact. The time on sub is set last, after
  // sub/b is written, because adding b would change the mtime of sub.
  void SetUp() override {
    ASSERT_FALSE(tmp.Path().empty());
    src = tmp.Sub("src");
    dst = tmp.Sub("dst");
    ASSERT_TRUE(test::MakeTestDirs(src + "/sub"));
    test::FileSpec a;
    a.content = std::string(1000, 'a');
    a.mtimeNs = int64_t{1714555800} * 1000000000;
    ASSERT_TRUE(test::WriteTestFile(src + "/a.txt", a));
    ASSERT_TRUE(test::WriteTestFile(src + "/sub/b", "bb"));
    ASSERT_TRUE(test::MakeTestSymlink(src + "/lnk", "a.txt"));
    ASSERT_TRUE(test::SetTestTimes(src + "/sub", test::kUnsetTime, a.mtimeNs));
  }

  // Copy mode with overwrite always. The tests vary only the flags.
  static RunRequest Request(uint64_t flags) {
    return test::BaseRequest(CopyMode::Copy, OverwriteRule::Always, flags);
  }

  // Runs to the end and returns every line, sorted (the walk's order is the directory's). With
  // drain the buffer is drained on each ListNotify, as the controller does; listNotifies and
  // text keep the count and everything drained.
  std::vector<std::string> Run(RunRequest r, const std::string& from, bool drain = true) {
    // Reset on each call, so each Run counts and collects only its own run.
    listNotifies = 0;
    text.clear();
    test::EngineRun run;
    // Called for each notification the run sends, and only ListNotify is counted. With drain
    // false, the buffer keeps its text until the end.
    run.waiter.onSend = [&](NotifyKind kind) {
      if (kind != NotifyKind::ListNotify) return;
      ++listNotifies;
      if (drain) text += run.ListText();
    };
    std::vector<std::string> lines;
    if (!run.Start(r, {from}, {dst})) {
      ADD_FAILURE() << "PrepareRun or StartRun: " << run.Errors();
      return lines;
    }
    EXPECT_TRUE(run.WaitEnd(milliseconds(120000)));
    // Collects whatever the buffer still holds at the end, in both modes.
    text += run.ListText();
    EXPECT_EQ(run.Errors(), "");
    lastStats = run.Stats();
    // Every line must end in CR LF. A tail without it fails the test instead of being kept.
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) {
        ADD_FAILURE() << "line without CR LF";
        break;
      }
      lines.push_back(text.substr(pos, end - pos));
      pos = end + 2;
    }
    // Sorting makes the result independent of the order the directory lists its entries in.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Held for the fixture's whole lifetime, so every run formats its times in UTC.
  ScopedTz utc{"UTC0"};
  test::TempDir tmp;
  std::string src, dst;
  // Filled from run.Stats() at the end of each Run.
  RunStats lastStats;  // the final snapshot of Run
  int listNotifies = 0;
  std::string text;
};

// The lines of the small tree copied (or listed) into the missing destination dst.
void ExpectTreeLines(const std::vector<std::string>& lines, const std::string& dst) {
  // The sorted order is the directory itself, a.txt, lnk, sub/ and sub/b. After "sub/", a space
  // sorts before "b".
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "+ " + dst + "/");  // the missing destination, without a time
  EXPECT_EQ(lines[1], "+ " + dst + "/a.txt   <20240501-093000 1,000>");
  // The symlink and sub/b carry the times the system gave them.
  EXPECT_EQ(lines[2].rfind("+ " + dst + "/lnk ->   <", 0), 0u) << lines[2];
  EXPECT_EQ(lines[2].find(','), std::string::npos) << "a link shows no size";
  EXPECT_EQ(lines[3], "+ " + dst + "/sub/   <20240501-093000>");
  EXPECT_EQ(lines[4].rfind("+ " + dst + "/sub/b   <", 0), 0u) << lines[4];
  // sub/b holds two bytes, so its line ends with the size 2.
  EXPECT_EQ(lines[4].substr(lines[4].size() - 3), " 2>");
}

TEST_F(ListRunTest, RealCopyWritesALinePerEntry) {
  // CF_FILELOG writes lines during a real copy, which also writes the files.
  std::vector<std::string> lines = Run(Request(CF_FILELOG), src);
  ExpectTreeLines(lines, dst);
  EXPECT_EQ(test::ReadTestFile(dst + "/sub/b"), "bb");
}

TEST_F(ListRunTest, ListingListsAndChangesNothing) {
  std::vector<std::string> lines = Run(Request(CF_LISTING), src);
  ExpectTreeLines(lines, dst);
  struct stat st;
  EXPECT_NE(lstat(dst.c_str(), &st), 0) << "a listing never makes the destination";
}

TEST_F(ListRunTest, EstimatePassListsNothing) {
  std::vector<std::string> lines = Run(Request(CF_FILELOG | CF_ESTIMATE), src);
  // Each entry once: the estimate pass before the copy made no line.
  ExpectTreeLines(lines, dst);
  // A filled pre-total shows that the estimate pass ran, yet the checks above found each entry
  // only once.
  EXPECT_EQ(lastStats.preTotal.readFiles, 3) << "the estimate pass ran";
}

TEST_F(ListRunTest, WithoutListOutputNoBuffer) {
  test::EngineRun run;
  RunStats stats;
  // stats is given to the run as its initial snapshot. With flags 0, its listBuf is expected to
  // stay null after Start.
  run.initial = &stats;
  ASSERT_TRUE(run.Start(Request(0), {src}, {dst})) << run.Errors();
  EXPECT_EQ(stats.listBuf, nullptr);
  EXPECT_FALSE(run.engine.ListOn());
  ASSERT_TRUE(run.WaitEnd(milliseconds(120000)));
}

// Many long names: the buffer fills up during the run. A controller that drains on ListNotify
// gets every line; one that never drains loses lines, and the run still ends without error.
TEST_F(ListRunTest, FullBufferAsksTheControllerOrDropsLines) {
  const std::string many = tmp.Sub("many");
  ASSERT_TRUE(test::MakeTestDir(many));
  // About 300 bytes a line: more than the 4 MiB the buffer can hold.
  const int kFiles = 15000;
  // The 245 padding bytes plus up to five digits make names of about 250 bytes. With the path and
  // brackets, a line is about 300 bytes, so 15000 lines come to about 4.5 MB.
  const std::string pad(245, 'n');
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(test::WriteTestFile(many + "/" + pad + std::to_string(i), "")) << i;
  }
  for (bool drain : {true, false}) {
    SCOPED_TRACE(drain ? "draining" : "never draining");
    std::vector<std::string> lines = Run(Request(CF_LISTING), many, drain);
    // The buffer fills in both modes, so at least one ListNotify is sent either way.
    EXPECT_GE(listNotifies, 1);
    size_t fileLines = static_cast<size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(pad) != l.npos; }));
    if (drain) {
      EXPECT_EQ(fileLines, static_cast<size_t>(kFiles));
    } else {
      EXPECT_LT(fileLines, static_cast<size_t>(kFiles));
      // When never drained, the text is only what the buffer held at the end. That is within
      // kListHeadroom and one line of kLimit, and never above it.
      EXPECT_GT(text.size(), ListBuf::kLimit - kListHeadroom - 1000);
      EXPECT_LE(text.size(), ListBuf::kLimit);
    }
  }
}

}  // namespace
}  // namespace trx
