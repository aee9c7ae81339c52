// "$(name)" template expansion.
#include "notify/template_expand.h"

#include <gtest/gtest.h>

#include "tests/support/case_name.h"

namespace trx {
namespace {

struct ExpandCase {
  const char* name;
  const char* tmpl;
  const char* out;
};

void PrintTo(const ExpandCase& c, std::ostream* os) { *os << c.name; }

class ExpandTemplateTest : public ::testing::TestWithParam<ExpandCase> {};

// Keys include the "$(" and ")". The $(self) value is itself a reference, which lets a case check
// that inserted values are not scanned again.
TEST_P(ExpandTemplateTest, Expands) {
  TemplateVars vars;
  vars.emplace("$(body)", "R");
  vars.emplace("$(icon)", "I");
  vars.emplace("$(self)", "$(body)");  // a value holding a reference
  EXPECT_EQ(ExpandTemplate(GetParam().tmpl, vars), GetParam().out);
}

// Only exact, case-sensitive keys are replaced; unknown or unclosed references stay as written. In
// "$($(body)" the first "$(" fails, scanning resumes after it, and the inner reference still
// expands, giving "$(R". An empty template gives an empty result.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandTemplateTest,
    ::testing::Values(ExpandCase{"default_template", "{ \"text\" : \"```$(body)```\" }",
                                 "{ \"text\" : \"```R```\" }"},
                      ExpandCase{"body_twice", "$(body)-$(body)", "R-R"},
                      ExpandCase{"adjacent", "$(icon)$(body)", "IR"},
                      ExpandCase{"other_case_literal", "$(Body)", "$(Body)"},
                      ExpandCase{"unknown_literal", "a$(nope)b", "a$(nope)b"},
                      ExpandCase{"empty_name_no_reference", "$()", "$()"},
                      ExpandCase{"digit_no_reference", "$(a1)$(body)", "$(a1)R"},
                      ExpandCase{"unclosed", "$(body", "$(body"},
                      ExpandCase{"reference_after_failed_start", "$($(body)", "$(R"},
                      ExpandCase{"underscore_name", "$(_b_)", "$(_b_)"},
                      ExpandCase{"value_not_expanded_again", "$(self)", "$(body)"},
                      ExpandCase{"no_references", "plain $ ( text", "plain $ ( text"},
                      ExpandCase{"empty", "", ""}),
    test::CaseName());

}  // namespace
}  // namespace trx
