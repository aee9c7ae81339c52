// Include and exclude patterns and date and size ranges: compiled once per run, then asked
// entry by entry during the copy walk, the Sync deletion check and the Delete walk.
//
// Patterns ("*.txt", "tmp/", "/build/", "a/*.c") are matched against the path of an entry
// relative to its source directory:
//   - a trailing "/" makes a directory pattern (it applies to directories only; the others
//     apply to files only);
//   - a leading "/" anchors the pattern at the source directory; a leading "/" pattern that
//     begins with the source directory's own path is taken as that absolute path and
//     anchored in the same way;
//   - a pattern with d separators and no anchor matches the last d + 1 components of a path
//     ("a/*.txt" matches "x/a/b.txt" but not "x/a/b/c.txt");
//   - the wildcard syntax is in engine/wildcard.h.
// Exclude patterns prune: an excluded directory is not walked. With include patterns for
// directories, files are taken only inside an included directory, and the other directories
// are walked only to find included ones (kSearchInside).
//
// Thread contract: Init and RegisterSource run on one thread at a time (run preparation,
// then the reader). Source records are immutable once registered and shared: Match,
// FilterSide and Source may be used by any engine thread, provided the registration they
// read happened before (the request ring hands over REQ_NEWSRC after it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trx {

// The run's filter kinds. No bit set: every entry passes.
inline constexpr uint32_t kFilterIncludeFiles = 0x1;
inline constexpr uint32_t kFilterExcludeFiles = 0x2;
inline constexpr uint32_t kFilterIncludeDirs = 0x4;
inline constexpr uint32_t kFilterExcludeDirs = 0x8;
inline constexpr uint32_t kFilterDate = 0x10;
inline constexpr uint32_t kFilterSize = 0x20;
inline constexpr uint32_t kFilterPatterns = 0xF;

// The "no bound" values of the date bounds (file times) and the size bounds (bytes).
inline constexpr int64_t kNoDateBound = 0;
inline constexpr int64_t kNoSizeBound = -1;

// The error text of a pattern that cannot be compiled; the pattern goes in the path field.
inline constexpr char kBadPatternText[] = "Bad or Too long windcard string";

// The decision for one entry. A directory keeps it as the filter state of its contents.
enum class FilterResult : int32_t {
  kExcluded = 1,      // skip the entry (a directory is not walked)
  kIncluded = 2,      // take it; a directory is taken with all it holds (excludes still apply)
  kSearchInside = 3,  // a directory walked only to find included entries below it
};

// What the run filters by; built by the controller from the command line or a job.
struct FilterOptions {
  std::vector<std::string> includes;  // pattern texts, one pattern each, duplicates dropped
  std::vector<std::string> excludes;
  int64_t fromDate = kNoDateBound;  // modification time bounds, 100 ns since 1601 UTC
  int64_t toDate = kNoDateBound;    // inclusive: a file at exactly toDate passes
  int64_t minSize = kNoSizeBound;   // size bounds in bytes, inclusive
  int64_t maxSize = kNoSizeBound;
  bool caseSense = true;  // patterns and the source base compare bytes exactly
};

// One entry as the filters see it.
struct FilterEntry {
  // Directory of the entry relative to the walk base: "" at the top, else "a/b/". When the
  // source directory is copied itself, its own name is the first component here.
  std::string_view dirPath;
  std::string_view name;
  bool isDir = false;
  int64_t size = 0;   // files only
  int64_t mtime = 0;  // modification time, 100 ns since 1601 UTC; files only
};

class SourceFilter;  // the compiled patterns of one source; opaque

class Filters {
 public:
  Filters();
  ~Filters();
  Filters(const Filters&) = delete;
  Filters& operator=(const Filters&) = delete;

  // Takes the run's patterns and bounds and drops every source record. Patterns that do
  // not depend on a source's path are checked here, so a bad one is reported before any
  // I/O. Returns false with *badPattern = the first pattern that cannot be compiled
  // (the run must stop with kBadPatternText); the filters are then unusable.
  [[nodiscard]] bool Init(FilterOptions options, std::string* badPattern);

  // The kind bits of the run (kFilter*).
  uint32_t Kind() const { return kind; }
  bool Active() const { return kind != 0; }
  // The parent state of the entries at the top of a walk: kSearchInside when directory
  // include patterns exist, else kIncluded.
  FilterResult TopState() const;

  // Compiles the patterns for source index. sourceDir is the source directory's absolute
  // path (a trailing "/" is optional): a leading "/" pattern that begins with it is taken
  // as absolute. includeSelf tells that the walk copies the directory itself, so that
  // every path handed to Match begins with its name, which the patterns do not count.
  // Keeps the record of an earlier pass when nothing changed; otherwise drops the records
  // of this index and above and shares the record of index - 1 when it compiles the same.
  // Returns false with *badPattern set for a pattern that cannot be compiled for this
  // source (too long, or its set would exceed the automaton's capacity).
  [[nodiscard]] bool RegisterSource(int index, std::string_view sourceDir, bool includeSelf,
                                    std::string* badPattern);

  // The record of source index; nullptr when it is not registered.
  std::shared_ptr<const SourceFilter> Source(int index) const;

  // Decides one entry of source whose directory has the filter state parent (TopState()
  // at the top). With source nullptr the bounds still apply, and every entry is excluded
  // while pattern kinds are set.
  FilterResult Match(const SourceFilter* source, const FilterEntry& entry,
                     FilterResult parent) const;

 private:
  // Reduces the pattern texts for a source whose directory is base (ending in "/", or ""
  // for none) into record->prepared, with the texts they came from; rooted patterns are
  // left out unless rootedToo. False with *badPattern for a pattern with nothing left.
  bool Prepare(std::string_view base, bool rootedToo, SourceFilter* record,
               std::vector<std::string_view>* texts, std::string* badPattern) const;

  FilterOptions options;
  uint32_t kind = 0;
  bool hasRootedPatterns = false;  // some pattern begins with "/"
  std::vector<std::shared_ptr<const SourceFilter>> sources;
};

// The filters as seen from one path buffer of one thread (the reader's source and
// destination buffers, the writer's destination buffer, the deleter's): which source's
// patterns apply and where the walked names begin in the buffer. Owned by that thread.
class FilterSide {
 public:
  // Points the side at source index (its record must be registered, see the thread
  // contract above) with the walked names starting at byte baseLen of the buffer.
  // Reset before the source is registered leaves the side with no record: it then
  // excludes every entry while pattern filters are set.
  void Reset(const Filters* filters, int sourceIndex, size_t baseLen);

  // Decides the entry name in the directory dirPath, the buffer's text of the directory
  // (ending in "/"; its first baseLen bytes are the base).
  FilterResult Match(std::string_view dirPath, std::string_view name, bool isDir, int64_t size,
                     int64_t mtime, FilterResult parent) const;

 private:
  const Filters* filters = nullptr;
  std::shared_ptr<const SourceFilter> source;
  size_t baseLen = 0;
};

}  // namespace trx
