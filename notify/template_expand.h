// "$(name)" templates: the webhook's body is the user's template with each known reference
// replaced by its value.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace trx {

// Hashes a reference text with the library's 64-bit hash.
struct TemplateRefHash {
  size_t operator()(const std::string& text) const;
};

// The values of a template, keyed by the whole reference text ("$(body)"); lookups are exact,
// so "$(Body)" does not find "$(body)".
using TemplateVars = std::unordered_map<std::string, std::string, TemplateRefHash>;

// Returns tmpl with each reference "$(" + one or more ASCII letters or underscores + ")" that
// is a key of vars replaced by its value. Other references ("$(nope)", "$(Body)") and text
// that is no reference ("$()", "$(a1)") are copied unchanged. Only the template is scanned: a
// value that holds a reference is never expanded again. There is no escape for "$(".
std::string ExpandTemplate(std::string_view tmpl, const TemplateVars& vars);

}  // namespace trx
