// PathArray: an ordered list of paths that drops duplicates by key, built on THashTblT.
//
// Paths are UTF-8 byte strings kept exactly as given; entries keep insertion order. The lookup
// key is the path, optionally without one trailing "/" (kPathIgnoreTrailingSep). "/" is the only
// separator on Linux: "\" is an ordinary name byte and never counts as a trailing separator.
// Keys compare bytes exactly while the process-wide case switch is on (the default on Linux);
// with it off, keys are upper-cased in ASCII only (other bytes compare exactly).
// Not thread-safe: the owner provides any locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/hash_tbl.h"

namespace trx {

inline constexpr uint32_t kPathKeepDuplicates = 1;     // no de-duplication
inline constexpr uint32_t kPathIgnoreTrailingSep = 2;  // key ignores one trailing "/"
inline constexpr uint32_t kPathKeepQuotes = 4;         // for callers that split text: keep '"'

// The process-wide case switch; on by default. Set it at start-up before any list is built:
// existing lists keep the keys they were built with.
void SetPathCaseSensitive(bool on);
bool PathCaseSensitive();

class PathArray : public THashTblT<unsigned> {
 public:
  static constexpr uint32_t kDefaultPathBuckets = 10000;

  explicit PathArray(uint32_t flagBits = 0, uint32_t bucketNum = kDefaultPathBuckets);
  ~PathArray() override;  // Deletes every entry (last to first).
  // Copies flags and every entry in order; this table keeps its own bucket count.
  PathArray(const PathArray& other);
  PathArray& operator=(const PathArray& other);

  // Adds path at the end. Returns true when a new entry was appended. Returns false for an empty
  // path, when the table could not allocate its buckets, and for a duplicate: without
  // kPathKeepDuplicates, an existing entry with the same key takes over the new spelling (its
  // text, case and trailing "/") in its own place, and no entry is appended.
  bool AddPath(std::string_view path);

  // Number of entries.
  int Count() const override { return static_cast<int>(items.size()); }
  // The path of entry i as given (0 <= i < Count(); checked by assert).
  const std::string& Path(int i) const;
  // True when entry i ends with "/".
  bool EndsWithSep(int i) const;
  uint32_t Flags() const { return flags; }

  // Deletes every entry as well as emptying the table (so Reset() empties the list).
  void UnInit() override;

  // Writes all paths in order into buf (capacity bytes including the terminator), separated by
  // separator; a path containing any byte of quoteTriggers (nullptr: none) is written inside
  // double quotes; withTrailingSep appends the separator once more after the last path.
  // Returns the length written (without terminator). When the next path (with its quotes and
  // separator, and the final separator when requested) would not fit, buf is terminated after
  // the last whole path and -1 is returned; -1 without writing when buf is nullptr or
  // capacity < 1.
  int JoinPaths(char* buf, int capacity, char separator, const char* quoteTriggers,
                bool withTrailingSep) const;
  // The same, unbounded, with a separator of any length and no trailing separator.
  std::string JoinPaths(std::string_view separator, const char* quoteTriggers) const;

 protected:
  // Equal hash ids and byte-identical keys.
  bool Matches(const THashObjT<unsigned>* node, const void* key) const override;

 private:
  struct Entry;
  void DeleteEntries();
  bool Append(std::unique_ptr<Entry> entry);

  uint32_t flags;
  std::vector<Entry*> items;  // owned; also registered in the hash table
};

}  // namespace trx
