/*
 * Tests FormatErrorLine, which builds one error line from an operation, a modified flag, a system
 * error and a path, and ErrorText, a bounded buffer of CRLF-terminated lines. FormatErrorLine is
 * first checked on its own for layout, escaping of control bytes and the cut of long paths.
 * ErrorText is then filled through AppendError and AppendLine and read back two ways: as text
 * through CopyFrom and as per-line parts through CopyParts. The fill tests expect a full buffer to
 * end in a single kTooManyLine and to refuse every append until Clear. A last test appends from
 * four threads while another thread reads.
 */
#include "engine/error_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace trx {
namespace {

// Counts occurrences of what in text; each search restarts one byte after the previous hit, so
// overlapping matches are counted too.
size_t Count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The system text goes before its code inside one pair of parentheses, and the modified flag adds
// its own parenthesised note ahead of that. A default SysErr leaves out the parentheses entirely,
// so only " : " and the path follow the operation.
TEST(FormatErrorLineTest, ShowsOperationSystemTextCodeAndPath) {
  EXPECT_EQ(FormatErrorLine("OpenFile", false, SysErrFromCode(13), "/s/a.txt"),
            "OpenFile(Permission denied 13) : /s/a.txt");
  EXPECT_EQ(FormatErrorLine("ReadFile", true, SysErrFromCode(5), "/s/b"),
            "ReadFile(file is modified)(Input/output error 5) : /s/b");
  EXPECT_EQ(FormatErrorLine("Illegal Flags (junction/symlink)", false, SysErr(), ""),
            "Illegal Flags (junction/symlink) : ");
}

// A name holding a line break must not be able to forge a second error line.
TEST(FormatErrorLineTest, EscapesControlBytesOfThePath) {
  // A line feed becomes \x0A and DEL becomes \x7F, each written as four visible characters with
  // upper-case hex digits.
  EXPECT_EQ(FormatErrorLine("DeleteFile", false, SysErr(), "/d/x\nOpenFile : /etc\x7f"),
            "DeleteFile : /d/x\\x0AOpenFile : /etc\\x7F");
}

TEST(FormatErrorLineTest, CutsLongPathsAtACharacterBoundary) {
  // The path is kErrorPathMax + 5 bytes, and a two-byte UTF-8 sequence starts at offset
  // kErrorPathMax - 1. A cut at kErrorPathMax bytes would split that sequence, so the expected
  // result keeps kErrorPathMax - 1 bytes and drops the whole character.
  std::string path = "/" + std::string(kErrorPathMax - 2, 'a') + "\xC3\xA9" + "tail";
  std::string line = FormatErrorLine("X", false, SysErr(), path);
  // Strips the "X : " prefix that a default SysErr and a false modified flag produce, leaving only
  // the path as shown.
  std::string shown = line.substr(std::string("X : ").size());
  EXPECT_EQ(shown.size(), kErrorPathMax - 1);
  EXPECT_EQ(shown, path.substr(0, kErrorPathMax - 1));
}

// The parts kept beside each line carry the raw path (control bytes and all) and the system
// error apart from the message; lines without parts stand whole as the operation; a line
// dropped once the buffer is full leaves no parts behind.
TEST(ErrorTextPartsTest, KeepsEachStoredLineTakenApart) {
  ErrorText text;
  ASSERT_TRUE(text.AppendError("OpenFile", false, SysErrFromCode(13), "/s/a\n\"b"));
  ASSERT_TRUE(text.AppendError("ReadFile", true, SysErr(), "/s/\xff"));
  ASSERT_TRUE(text.AppendLine(" Aborted by User"));
  std::string all;
  text.CopyFrom(0, &all);
  EXPECT_EQ(all,
            "OpenFile(Permission denied 13) : /s/a\\x0A\"b\r\nReadFile(file is modified) : "
            "/s/\\xFF\r\n Aborted by User\r\n");
  std::vector<ErrorLineParts> parts;
  // These tests expect CopyParts to return false while the buffer still has room and true once it
  // has filled; in both cases the vector is filled.
  EXPECT_FALSE(text.CopyParts(&parts));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].operation, "OpenFile");
  EXPECT_EQ(parts[0].path, "/s/a\n\"b");
  EXPECT_EQ(parts[0].sysCode, 13);
  EXPECT_EQ(parts[0].sysText, "Permission denied");
  EXPECT_FALSE(parts[0].modified);
  EXPECT_EQ(parts[1].path, "/s/\xff");
  // A default SysErr is stored in the parts as code 0 with empty text.
  EXPECT_EQ(parts[1].sysCode, 0);
  EXPECT_EQ(parts[1].sysText, "");
  EXPECT_TRUE(parts[1].modified);
  EXPECT_EQ(parts[2].operation, " Aborted by User");
  EXPECT_EQ(parts[2].path, "");

  // Each formatted line cuts this path, yet the last part still holds all kErrorPathMax bytes, so
  // the parts keep the uncut raw path. The short "/late" line is refused too: once a line has been
  // refused, smaller lines are no longer taken either.
  std::string big(kErrorPathMax, 'e');
  size_t stored = 3;
  while (text.AppendError("X", false, SysErr(), big)) ++stored;
  EXPECT_FALSE(text.AppendError("X", false, SysErr(), "/late"));
  EXPECT_TRUE(text.CopyParts(&parts));
  EXPECT_EQ(parts.size(), stored);
  EXPECT_EQ(parts.back().path, big);
  text.Clear();
  text.CopyParts(&parts);
  EXPECT_TRUE(parts.empty());
}

class ErrorTextFillTest : public ::testing::TestWithParam<size_t> {};

// Whatever the line sizes, a full buffer ends with exactly one " Too Many Errors..." line and
// accepts nothing more.
TEST_P(ErrorTextFillTest, EndsWithExactlyOneTooManyLine) {
  ErrorText text;
  // The parameter is the byte length of every appended line, from an empty line up to 70000 bytes.
  std::string line(GetParam(), 'e');
  int stored = 0;
  while (text.AppendLine(line)) ++stored;
  EXPECT_TRUE(text.IsFull());
  EXPECT_FALSE(text.AppendLine("x"));
  EXPECT_FALSE(text.AppendLine(""));
  std::string all;
  text.CopyFrom(0, &all);
  EXPECT_LE(all.size(), ErrorText::kLimit);
  EXPECT_EQ(Count(all, ErrorText::kTooManyLine), 1u);
  ASSERT_GE(all.size(), ErrorText::kTooManyLine.size());
  EXPECT_EQ(all.substr(all.size() - ErrorText::kTooManyLine.size()), ErrorText::kTooManyLine);
  // Each stored line costs its bytes plus two for CRLF, and the too-many line adds its length
  // once. For example, 37-byte lines with N stored give 39N + kTooManyLine.size() bytes.
  EXPECT_EQ(all.size(), stored * (line.size() + 2) + ErrorText::kTooManyLine.size());

  // Clear resets both the size and the full state, so appends succeed again.
  text.Clear();
  EXPECT_FALSE(text.IsFull());
  EXPECT_EQ(text.Size(), 0u);
  EXPECT_TRUE(text.AppendLine("again"));
}

INSTANTIATE_TEST_SUITE_P(LineSizes, ErrorTextFillTest, ::testing::Values(0, 37, 1000, 4093, 70000),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

TEST(ErrorTextTest, CopyFromReturnsOnlyNewText) {
  ErrorText text;
  ASSERT_TRUE(text.AppendLine("one"));
  std::string out;
  // CopyFrom replaces out with the bytes past the given offset and returns the total size.
  // "one\r\n" gives seen = 5, and after "two" the total is 10.
  size_t seen = text.CopyFrom(0, &out);
  EXPECT_EQ(out, "one\r\n");
  ASSERT_TRUE(text.AppendLine("two"));
  EXPECT_EQ(text.CopyFrom(seen, &out), 10u);
  EXPECT_EQ(out, "two\r\n");
  // An offset past the end yields an empty out and still returns the total size.
  EXPECT_EQ(text.CopyFrom(99, &out), 10u);
  EXPECT_EQ(out, "");
}

// Lines of several threads are never interleaved within a line.
TEST(ErrorTextTest, ConcurrentLinesStayWhole) {
  ErrorText text;
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends 500 lines of 100 copies of its own letter, 102 bytes with CRLF. The
    // exact size asserted below requires all 2000 lines, 204000 bytes, to be stored.
    threads.emplace_back([&text, t] {
      std::string line(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) text.AppendLine(line);
    });
  }
  std::string reader;
  // Reads the whole text fifty times while the writers run, so CopyFrom overlaps with AppendLine.
  for (int i = 0; i < 50; ++i) text.CopyFrom(0, &reader);
  for (std::thread& th : threads) th.join();
  std::string all;
  text.CopyFrom(0, &all);
  ASSERT_EQ(all.size(), size_t{kThreads * kLines * 102});
  // Steps through one 102-byte line at a time. A line is whole when its first 100 bytes are a
  // single letter and byte 100 starts the CRLF.
  for (size_t at = 0; at < all.size(); at += 102) {
    std::string_view line(all.data() + at, 102);
    EXPECT_EQ(line.substr(100), "\r\n");
    EXPECT_EQ(line.find_first_not_of(line[0]), 100u);
  }
}

}  // namespace
}  // namespace trx
