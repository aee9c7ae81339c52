// JSON escaping of the webhook's report: every input gives a valid JSON string body.
#include "notify/json_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/case_name.h"

namespace trx {
namespace {

// `in` and `out` are std::string so inputs with embedded NUL bytes survive; control_bytes builds
// its input with an explicit length of 7.
struct EscapeCase {
  const char* name;
  std::string in;
  std::string out;
};

// The case name serves as the printed parameter and, through CaseName, the test name.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class JsonEscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(JsonEscapeTest, Escapes) { EXPECT_EQ(JsonEscape(GetParam().in), GetParam().out); }

// The replacement character that each invalid byte below becomes.
const std::string kFffd = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEscapeTest,
    ::testing::Values(EscapeCase{"plain", "abc 123", "abc 123"},
                      EscapeCase{"crlf_lines", "a\r\nb\r\n", "a\\nb\\n"},
                      EscapeCase{"tab_and_lone_cr", "a\tb\rc", "a\\tbc"},
                      EscapeCase{"quote_slash_backslash", "\"/\\", "\\\"\\/\\\\"},
                      EscapeCase{"control_bytes", std::string("\x00\x01\x08\x0c\x1b\x1f\x7f", 7),
                                 "\\u0000\\u0001\\u0008\\u000C\\u001B\\u001F\\u007F"},
                      EscapeCase{"utf8_kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
                                 "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      EscapeCase{"stray_continuation", "a\x80z", "a" + kFffd + "z"},
                      EscapeCase{"cut_sequence_at_end", "a\xE2\x82", "a" + kFffd + kFffd},
                      EscapeCase{"cut_sequence_before_ascii", "\xE2\x82\"", kFffd + kFffd + "\\\""},
                      EscapeCase{"overlong_slash", "\xC0\xAF", kFffd + kFffd},
                      EscapeCase{"overlong_three_bytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
                      EscapeCase{"encoded_surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      EscapeCase{"above_u10ffff", "\xF4\x90\x80\x80",
                                 kFffd + kFffd + kFffd + kFffd},
                      EscapeCase{"lead_ff", "\xFF", kFffd}),
    test::CaseName());

}  // namespace
}  // namespace trx
