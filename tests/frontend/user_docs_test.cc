// The manual page and the bash completion the build puts beside the programs name every option
// and command the program knows (they may name more: options of other builds are documented
// before they land).
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "foundation/path_util.h"
#include "foundation/sys_file.h"
#include "frontend/command_table.h"
#include "frontend/option_classify.h"

namespace trx {
namespace {

std::string BesideTheProgram(const std::string& name) {
  std::string path = ExeDir() + "/" + name;
  std::string text;
  WholeFileResult result = ReadWholeFile(path, 1 << 20, &text);
  EXPECT_TRUE(result.Ok()) << path << " (the build copies it there)";
  return text;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// word occurs in text as a whole name, not as the start or end of a longer one.
bool HasWord(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    size_t end = at + word.size();
    bool startOk = at == 0 || !IsNameChar(text[at - 1]) || word[0] == '/';
    bool endOk = end == text.size() || !IsNameChar(text[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

TEST(UserDocsTest, ManualPageAndCompletionNameEveryOptionAndCommand) {
  std::string manual = BesideTheProgram("trx.1");
  std::string completion = BesideTheProgram("trx-completion.bash");
  ASSERT_FALSE(manual.empty());
  ASSERT_FALSE(completion.empty());
  ASSERT_FALSE(KnownOptionNames().empty());
  for (std::string_view name : KnownOptionNames()) {
    std::string option = "/" + std::string(name);
    EXPECT_TRUE(HasWord(manual, option)) << option << " is not in trx.1";
    EXPECT_TRUE(HasWord(completion, option)) << option << " is not in trx-completion.bash";
  }
  for (const CommandRow& row : FullCommandTable()) {
    if (!row.IsModeRow()) continue;
    EXPECT_NE(manual.find(std::string("\n.B ") + row.name + "\n"), std::string::npos)
        << row.name << " has no entry in trx.1";
    EXPECT_TRUE(HasWord(completion, row.name)) << row.name << " is not in trx-completion.bash";
  }
}

}  // namespace
}  // namespace trx
