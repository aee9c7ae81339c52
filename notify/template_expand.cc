#include "notify/template_expand.h"

#include "foundation/hash_bytes.h"
#include "foundation/trace.h"

namespace trx {
namespace {

bool IsNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Length of the reference starting at tmpl[pos], or 0 when none starts there.
size_t ReferenceLength(std::string_view tmpl, size_t pos) {
  if (tmpl.compare(pos, 2, "$(") != 0) return 0;
  size_t end = pos + 2;
  while (end < tmpl.size() && IsNameChar(tmpl[end])) ++end;
  if (end == pos + 2 || end == tmpl.size() || tmpl[end] != ')') return 0;
  return end + 1 - pos;
}

}  // namespace

size_t TemplateRefHash::operator()(const std::string& text) const {
  return static_cast<size_t>(HashBytes64(text.data(), text.size()));
}

std::string ExpandTemplate(std::string_view tmpl, const TemplateVars& vars) {
  std::string out;
  size_t expected = tmpl.size();
  size_t copied = 0;  // tmpl[0..copied) is in out
  size_t pos = 0;
  while ((pos = tmpl.find("$(", pos)) != std::string_view::npos) {
    size_t length = ReferenceLength(tmpl, pos);
    if (length == 0) {
      ++pos;  // a reference may still start at the next "$(", as in "$($(body)"
      continue;
    }
    auto found = vars.find(std::string(tmpl.substr(pos, length)));
    if (found != vars.end()) {
      out.append(tmpl.substr(copied, pos - copied));
      out += found->second;
      copied = pos + length;
      expected += found->second.size() - length;
    }
    pos += length;
  }
  out.append(tmpl.substr(copied));
  Trace("dlen=%zu out=%zu\n", expected, out.size());
  return out;
}

}  // namespace trx
