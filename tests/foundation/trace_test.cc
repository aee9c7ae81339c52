/*
 * Checks the trace writer, trace line formatting and built-in string lookup. SetTraceTarget opens
 * or, given null, closes the trace file, and TraceEnabled reports the result. Every Trace line
 * gets a time stamp and a thread id and is written whole even when threads write at once.
 * FormatTraceLine cuts long lines on a UTF-8 boundary.
 */
#include "foundation/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "foundation/load_str.h"
#include "foundation/text_conv.h"

namespace trx {
namespace {

// Turns the variadic arguments into a va_list for FormatTraceLine and keeps the len bytes it
// reports.
std::string FormatLine(char* buf, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int len = FormatTraceLine(buf, size, format, args);
  va_end(args);
  return std::string(buf, static_cast<size_t>(len));
}

TEST(Trace, ConcurrentThreadsWriteWholeStampedLines) {
  // The process id in the name keeps parallel test runs apart; removing the file first keeps old
  // lines out of the count.
  std::string path = std::filesystem::temp_directory_path().string() + "/trace_test_" +
                     std::to_string(getpid()) + ".log";
  std::filesystem::remove(path);
  ASSERT_TRUE(SetTraceTarget(path.c_str()));
  ASSERT_TRUE(TraceEnabled());
  auto writer = [](int id) {
    for (int i = 0; i < 500; ++i)
      Trace("thread %d line %d %s\n", id, i, std::string(200, 'x').c_str());
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  a.join();
  b.join();
  // Once the target is cleared, the later Trace must not reach the file, which the count of 1000
  // lines confirms.
  ASSERT_TRUE(SetTraceTarget(nullptr));
  EXPECT_FALSE(TraceEnabled());
  Trace("not written\n");

  std::ifstream in(path);
  // Each line must be a stamp, a bracketed hexadecimal thread id, then the whole text, with no
  // lines interleaved.
  const std::regex shape(R"(^\d{4}\.\d{2}: \[ *([0-9a-f]+)\]: thread ([12]) line \d+ x{200}$)");
  std::set<std::string> tids[3];
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    // The set is indexed by the thread number 1 or 2, so entry 0 stays unused; each thread must
    // show a single id, different from the other's.
    tids[std::stoi(m[2].str())].insert(m[1].str());
    ++lines;
  }
  EXPECT_EQ(lines, 1000);
  ASSERT_EQ(tids[1].size(), 1u);
  ASSERT_EQ(tids[2].size(), 1u);
  EXPECT_NE(*tids[1].begin(), *tids[2].begin());
  std::filesystem::remove(path);
}

TEST(Trace, LongLineIsCutOnACharacterBoundary) {
  char buf[4096];
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "\xE2\x82\xAC";  // 3-byte characters
  // Shifting by 0 to 2 prefix bytes moves the 3-byte characters against the 4095-byte limit, so
  // each cut position is tried. The result loses at most a partial character and is still valid
  // UTF-8.
  for (int shift = 0; shift < 3; ++shift) {
    std::string line = FormatLine(buf, sizeof(buf), "%.*s%s", shift, "ab", text.c_str());
    EXPECT_LE(line.size(), 4095u);
    EXPECT_GE(line.size(), 4092u);
    EXPECT_TRUE(IsUtf8(line.data(), line.size())) << shift;
  }
}

TEST(LoadStr, KnowsBuiltinTextsAndNothingElse) {
  EXPECT_STREQ(LoadStr(kStrFinActShutdown), "Shutdown");
  EXPECT_STREQ(LoadStrU8(kStrDiff), "Diff (Size/Date)");
  // An id with no built-in text gives null rather than an empty string.
  EXPECT_EQ(LoadStr(9999), nullptr);
  SetLanguage(1041);
  EXPECT_STREQ(LoadStr(kStrFinActNormal), "Normal");
}

}  // namespace
}  // namespace trx
