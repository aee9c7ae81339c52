#include "engine/filters.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include "engine/utf8_case.h"
#include "engine/wildcard.h"
#include "foundation/trace.h"

namespace trx {
namespace {

// A pattern set fails when its states plus the new pattern's length reach this: the
// automaton of one set never needs more than 2048 states.
constexpr size_t kSetStateLimit = 1919;

// One pattern text reduced for one source: no anchor, no directory mark, no base.
struct PreparedPattern {
  std::string body;
  bool include = false;
  bool dir = false;
  bool anchored = false;

  bool operator==(const PreparedPattern&) const = default;
};

// A pattern with d separators: d + 1 parts, each matching one path component.
using CompiledPattern = std::vector<WildcardPattern>;

// The patterns of one kind, one anchoring and one separator count.
struct PatternSet {
  std::vector<CompiledPattern> patterns;
  size_t states = 0;

  // True when a pattern matches the components comps[0, n); every pattern here has n parts.
  bool MatchesAll(const std::string_view* comps) const {
    for (const CompiledPattern& pattern : patterns) {
      bool all = true;
      for (size_t i = 0; all && i < pattern.size(); ++i) all = pattern[i].Matches(comps[i]);
      if (all) return true;
    }
    return false;
  }
  // True when the first n parts of a pattern match comps[0, n): the path could be the
  // beginning of a match.
  bool MatchesStart(const std::string_view* comps, size_t n) const {
    for (const CompiledPattern& pattern : patterns) {
      bool all = true;
      for (size_t i = 0; all && i < n; ++i) all = pattern[i].Matches(comps[i]);
      if (all) return true;
    }
    return false;
  }
};

// The include or exclude patterns of files or of directories, indexed by separator count.
struct PatternGroup {
  std::vector<PatternSet> floating;
  std::vector<PatternSet> anchored;

  bool Empty() const { return floating.empty() && anchored.empty(); }

  // Any floating pattern with d separators against the last d + 1 components, or an
  // anchored one against the whole path.
  bool Matches(const std::vector<std::string_view>& comps) const {
    const size_t k = comps.size();
    for (size_t d = std::min(k, floating.size()); d-- > 0;) {  // deepest first
      if (floating[d].MatchesAll(comps.data() + (k - d - 1))) return true;
    }
    return k >= 1 && k - 1 < anchored.size() && anchored[k - 1].MatchesAll(comps.data());
  }

  // True when an anchored pattern longer than the path begins with a match of it.
  bool MayMatchBelow(const std::vector<std::string_view>& comps) const {
    for (size_t d = comps.size(); d < anchored.size(); ++d) {
      if (anchored[d].MatchesStart(comps.data(), comps.size())) return true;
    }
    return false;
  }
};

// Reduces one pattern text for a source whose base (its directory, ending in "/") is
// base ("" when unknown). Returns false when nothing is left to match.
bool PreparePattern(std::string_view text, bool include, std::string_view base, bool ignoreCase,
                    PreparedPattern* out) {
  std::string_view body = text;
  out->anchored = false;
  if (!body.empty() && body.front() == '/') {
    size_t baseBytes = 0;
    // An absolute path inside the source: keep the base's last "/" so that it anchors.
    if (!base.empty() && StartsWithText(body, base, ignoreCase, &baseBytes)) {
      body.remove_prefix(baseBytes - 1);
    }
    out->anchored = true;
    while (!body.empty() && body.front() == '/') body.remove_prefix(1);
  }
  out->dir = false;
  while (!body.empty() && body.back() == '/') {
    out->dir = true;
    body.remove_suffix(1);
  }
  out->include = include;
  out->body.assign(body);
  return !body.empty();
}

bool IsRooted(std::string_view text) { return !text.empty() && text.front() == '/'; }

// Pattern kind bit of one text, or 0 when the text holds no pattern at all.
uint32_t KindOf(std::string_view text, bool include) {
  PreparedPattern prepared;
  if (!PreparePattern(text, include, {}, false, &prepared)) return 0;
  if (prepared.dir) return include ? kFilterIncludeDirs : kFilterExcludeDirs;
  return include ? kFilterIncludeFiles : kFilterExcludeFiles;
}

// Splits dirPath + name into components, leaving out the source's own name when the walk
// copies the source directory itself.
void SplitEntryPath(const FilterEntry& entry, bool includeSelf,
                    std::vector<std::string_view>* comps) {
  size_t start = 0;
  const std::string_view dir = entry.dirPath;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    if (i > start) comps->push_back(dir.substr(start, i - start));
    start = i + 1;
  }
  comps->push_back(entry.name);
  if (includeSelf) comps->erase(comps->begin());
}

}  // namespace

class SourceFilter {
 public:
  std::string base;  // the source directory ending in "/" ("" when not known)
  bool includeSelf = false;
  std::vector<PreparedPattern> prepared;  // what this record was compiled from
  PatternGroup groups[2][2];              // [directory][exclude]

  const PatternGroup& Group(bool dir, bool exclude) const { return groups[dir][exclude]; }

  // Compiles prepared into the groups; texts[i] is the text prepared[i] came from.
  // Returns false with *badPattern = the text of the first pattern that does not compile
  // or does not fit its set.
  bool Build(const std::vector<std::string_view>& texts, bool ignoreCase, std::string* badPattern);
};

bool SourceFilter::Build(const std::vector<std::string_view>& texts, bool ignoreCase,
                         std::string* badPattern) {
  std::vector<std::string_view> parts;
  for (size_t p = 0; p < prepared.size(); ++p) {
    const PreparedPattern& pattern = prepared[p];
    badPattern->assign(texts[p]);
    const size_t length = Utf8CharCount(pattern.body);
    if (length >= kSetStateLimit) return false;
    if (!SplitPatternComponents(pattern.body, &parts) || parts.empty()) return false;
    CompiledPattern compiled(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!compiled[i].Compile(parts[i], ignoreCase)) return false;
    }
    PatternGroup& group = groups[pattern.dir][!pattern.include];
    std::vector<PatternSet>& sets = pattern.anchored ? group.anchored : group.floating;
    const size_t depth = parts.size() - 1;
    if (sets.size() <= depth) sets.resize(depth + 1);
    PatternSet& set = sets[depth];
    if (set.states + length >= kSetStateLimit) return false;
    set.states += length + 1;  // one state per character and one accepting state
    set.patterns.push_back(std::move(compiled));
  }
  badPattern->clear();
  return true;
}

Filters::Filters() = default;
Filters::~Filters() = default;

bool Filters::Init(FilterOptions optionsIn, std::string* badPattern) {
  options = std::move(optionsIn);
  sources.clear();
  kind = 0;
  hasRootedPatterns = false;
  if (options.fromDate != kNoDateBound || options.toDate != kNoDateBound) kind |= kFilterDate;
  if (options.minSize != kNoSizeBound || options.maxSize != kNoSizeBound) kind |= kFilterSize;
  for (int include = 1; include >= 0; --include) {
    for (const std::string& text : include ? options.includes : options.excludes) {
      const uint32_t bit = KindOf(text, include);
      if (bit == 0) {
        *badPattern = text;
        return false;
      }
      kind |= bit;
      hasRootedPatterns |= IsRooted(text);
    }
  }
  // Patterns that do not begin with "/" compile the same for every source: check them now.
  SourceFilter scratch;
  std::vector<std::string_view> texts;
  if (!Prepare({}, false, &scratch, &texts, badPattern)) return false;
  return scratch.Build(texts, !options.caseSense, badPattern);
}

FilterResult Filters::TopState() const {
  return (kind & kFilterIncludeDirs) ? FilterResult::kSearchInside : FilterResult::kIncluded;
}

bool Filters::Prepare(std::string_view base, bool rootedToo, SourceFilter* record,
                      std::vector<std::string_view>* texts, std::string* badPattern) const {
  record->base.assign(base);
  for (int include = 1; include >= 0; --include) {
    for (const std::string& text : include ? options.includes : options.excludes) {
      if (!rootedToo && IsRooted(text)) continue;
      PreparedPattern prepared;
      if (!PreparePattern(text, include, base, !options.caseSense, &prepared)) {
        *badPattern = text;
        return false;
      }
      record->prepared.push_back(std::move(prepared));
      texts->push_back(text);
    }
  }
  return true;
}

bool Filters::RegisterSource(int index, std::string_view sourceDir, bool includeSelf,
                             std::string* badPattern) {
  assert(index >= 0 && "source index must not be negative");
  if (index < 0) return false;
  std::string base(sourceDir);
  if (!base.empty() && base.back() != '/') base.push_back('/');
  Trace("RegisterRegFilter idx=%d depth=%d src=%s\n", index, includeSelf ? 1 : 0, base.c_str());

  const size_t at = static_cast<size_t>(index);
  const bool baseMatters = hasRootedPatterns;
  auto sameAs = [&](const std::shared_ptr<const SourceFilter>& record) {
    return record && record->includeSelf == includeSelf && (!baseMatters || record->base == base);
  };
  if (at < sources.size() && sameAs(sources[at])) {
    Trace("already reg(%p)\n", static_cast<const void*>(sources[at].get()));
    return true;
  }
  if (at < sources.size()) {
    Trace("reset reg(%d)\n", index);
    sources.resize(at);
  }
  if (sources.size() < at + 1) sources.resize(at + 1);

  auto record = std::make_shared<SourceFilter>();
  record->includeSelf = includeSelf;
  std::vector<std::string_view> texts;
  if (!Prepare(base, true, record.get(), &texts, badPattern)) return false;
  // The previous source's record serves this one too when the patterns read the same for
  // both (long source lists under one directory share one record).
  const std::shared_ptr<const SourceFilter> previous = at > 0 ? sources[at - 1] : nullptr;
  if (previous && previous->includeSelf == includeSelf && previous->prepared == record->prepared) {
    Trace("already reg2(%p)\n", static_cast<const void*>(previous.get()));
    sources[at] = previous;
    return true;
  }
  if (!record->Build(texts, !options.caseSense, badPattern)) return false;
  sources[at] = std::move(record);
  return true;
}

std::shared_ptr<const SourceFilter> Filters::Source(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= sources.size()) return nullptr;
  return sources[static_cast<size_t>(index)];
}

FilterResult Filters::Match(const SourceFilter* source, const FilterEntry& entry,
                            FilterResult parent) const {
  if (kind == 0) return FilterResult::kIncluded;
  if (!entry.isDir) {
    if ((kind & kFilterDate) && options.fromDate != kNoDateBound &&
        entry.mtime < options.fromDate) {
      return FilterResult::kExcluded;
    }
    if ((kind & kFilterDate) && options.toDate != kNoDateBound && entry.mtime > options.toDate) {
      return FilterResult::kExcluded;
    }
    if ((kind & kFilterSize) && options.minSize != kNoSizeBound && entry.size < options.minSize) {
      return FilterResult::kExcluded;
    }
    if ((kind & kFilterSize) && options.maxSize != kNoSizeBound && entry.size > options.maxSize) {
      return FilterResult::kExcluded;
    }
  }
  if ((kind & kFilterPatterns) == 0) return FilterResult::kIncluded;
  if (parent == FilterResult::kExcluded) return FilterResult::kExcluded;
  // With directory includes, files count only inside an included directory.
  if (!entry.isDir && parent != FilterResult::kIncluded) return FilterResult::kExcluded;
  // A side reset before its source was registered: taking nothing is the safe side
  // (nothing copied over, nothing deleted).
  if (!source) return FilterResult::kExcluded;

  std::vector<std::string_view> comps;
  SplitEntryPath(entry, source->includeSelf, &comps);
  if (source->Group(entry.isDir, true).Matches(comps)) return FilterResult::kExcluded;
  if (entry.isDir && parent == FilterResult::kIncluded) return FilterResult::kIncluded;

  const PatternGroup& includes = source->Group(entry.isDir, false);
  if (includes.Empty()) return parent;
  if (includes.Matches(comps)) return FilterResult::kIncluded;
  if (!entry.isDir) return FilterResult::kExcluded;
  // Only anchored directory includes: walk a directory only on the way to one of them.
  if (includes.floating.empty() && !includes.MayMatchBelow(comps)) return FilterResult::kExcluded;
  return FilterResult::kSearchInside;
}

void FilterSide::Reset(const Filters* filtersIn, int sourceIndex, size_t baseLenIn) {
  filters = filtersIn;
  source = filters ? filters->Source(sourceIndex) : nullptr;
  baseLen = baseLenIn;
}

FilterResult FilterSide::Match(std::string_view dirPath, std::string_view name, bool isDir,
                               int64_t size, int64_t mtime, FilterResult parent) const {
  if (!filters) return FilterResult::kIncluded;
  FilterEntry entry;
  entry.dirPath = dirPath.substr(std::min(baseLen, dirPath.size()));
  entry.name = name;
  entry.isDir = isDir;
  entry.size = size;
  entry.mtime = mtime;
  return filters->Match(source.get(), entry, parent);
}

}  // namespace trx
