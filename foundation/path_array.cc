/*
 * Keeps paths in insertion order in a vector that owns the entries, while the inherited hash table
 * indexes the same entries by the hash of their key for duplicate lookup. Each Entry derives its
 * key once, from the flags and the process-wide case switch, so Matches only compares stored keys.
 * AddPath builds an entry, looks up its key unless duplicates are kept, and either rewrites the
 * found entry or lets Append register the new one in the table before the vector takes it. Copying
 * and DeleteEntries keep both structures in step: an entry leaves the table before it is deleted.
 */
#include "foundation/path_array.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <utility>

#include "foundation/hash_bytes.h"

namespace trx {
namespace {

// Linux volumes are case-sensitive, so keys compare bytes exactly unless start-up says otherwise.
std::atomic<bool> pathCaseSensitive{true};

// Only "/" separates on Linux; "\" is a name byte.
bool IsSep(char c) { return c == '/'; }

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Relaxed ordering is enough because the flag carries no other data with it; entries read it only
// while they build their key.
void SetPathCaseSensitive(bool on) { pathCaseSensitive.store(on, std::memory_order_relaxed); }
bool PathCaseSensitive() { return pathCaseSensitive.load(std::memory_order_relaxed); }

struct PathArray::Entry : THashObjT<unsigned> {
  std::string path;  // as given
  std::string key;   // the comparison key
  bool endsWithSep = false;
  bool ignoreSep = false;  // kPathIgnoreTrailingSep at creation

  // Builds the entry of path under the given flags; its hash id is that of the key.
  Entry(std::string_view text, uint32_t flags) : path(text) {
    // With kPathIgnoreTrailingSep, "/a/b/" keeps its path but gets the key "/a/b", so it collides
    // with "/a/b"; only one "/" is dropped, so "/a//" keys as "/a/".
    size_t keyLen = path.size();
    if (!path.empty() && IsSep(path.back())) {
      endsWithSep = true;
      if (flags & kPathIgnoreTrailingSep) --keyLen;
    }
    ignoreSep = (flags & kPathIgnoreTrailingSep) != 0;
    key.assign(path, 0, keyLen);
    // Only the key is folded, and only at construction: the path keeps its spelling, and a later
    // change of the switch leaves this key as it is.
    if (!PathCaseSensitive()) {
      for (char& c : key) c = AsciiUpper(c);
    }
  }
  unsigned KeyHash() const { return HashBytes32(key.data(), key.size()); }
};

// flags is set before any entry can be built, since every Entry reads it.
PathArray::PathArray(uint32_t flagBits, uint32_t bucketNum) : flags(flagBits) {
  // A failed allocation leaves the table without buckets; AddPath then reports false.
  (void)Init(bucketNum);
}

PathArray::~PathArray() { DeleteEntries(); }

// The delegated constructor gives an empty table with the other's bucket count; the assignment
// then fills it.
PathArray::PathArray(const PathArray& other) : PathArray(other.flags, other.BucketCount()) {
  *this = other;
}

PathArray& PathArray::operator=(const PathArray& other) {
  if (this == &other) return *this;
  DeleteEntries();
  flags = other.flags;
  items.reserve(other.items.size());
  for (const Entry* src : other.items) {
    // The fields are copied rather than rebuilt from the path, so the copy keeps the source's keys
    // even if the case switch has changed since.
    auto copy = std::make_unique<Entry>(std::string_view(), flags);
    copy->path = src->path;
    copy->key = src->key;
    copy->endsWithSep = src->endsWithSep;
    copy->ignoreSep = src->ignoreSep;
    Append(std::move(copy));
  }
  return *this;
}

void PathArray::DeleteEntries() {
  // Each entry unlinks itself from its chain as it is deleted.
  while (!items.empty()) {
    Entry* entry = items.back();
    items.pop_back();
    // Removing before delete keeps the table from holding a freed node.
    Remove(entry);
    delete entry;
  }
}

void PathArray::UnInit() {
  DeleteEntries();
  THashTblT<unsigned>::UnInit();
}

bool PathArray::Append(std::unique_ptr<Entry> entry) {
  // The vector takes ownership only after Add succeeds; otherwise the unique_ptr frees the entry,
  // so items and the table always hold the same entries.
  if (!Add(entry.get(), entry->KeyHash())) return false;
  items.push_back(entry.release());
  return true;
}

bool PathArray::AddPath(std::string_view path) {
  if (path.empty() || !IsInitialised()) return false;
  auto entry = std::make_unique<Entry>(path, flags);
  if (!(flags & kPathKeepDuplicates)) {
    std::string_view key = entry->key;
    // Find receives a pointer to a string_view, the type Matches casts the key back to.
    auto* found = static_cast<Entry*>(Find(&key, entry->KeyHash()));
    if (found != nullptr) {
      // The later spelling wins, in the earlier entry's place.
      found->path = std::move(entry->path);
      // The new key has the same bytes as the old one, so the entry stays valid in its hash chain.
      found->key = std::move(entry->key);
      found->endsWithSep = entry->endsWithSep;
      found->ignoreSep = entry->ignoreSep;
      return false;
    }
  }
  return Append(std::move(entry));
}

const std::string& PathArray::Path(int i) const {
  assert(i >= 0 && i < Count() && "PathArray index out of range");
  return items[static_cast<size_t>(i)]->path;
}

bool PathArray::EndsWithSep(int i) const {
  assert(i >= 0 && i < Count() && "PathArray index out of range");
  return items[static_cast<size_t>(i)]->endsWithSep;
}

bool PathArray::Matches(const THashObjT<unsigned>* node, const void* key) const {
  // Only PathArray entries are registered in this table.
  const auto* entry = static_cast<const Entry*>(node);
  const auto* wanted = static_cast<const std::string_view*>(key);
  return entry->key == *wanted;
}

namespace {

bool NeedsQuotes(const std::string& path, const char* quoteTriggers) {
  return quoteTriggers != nullptr && *quoteTriggers != '\0' &&
         path.find_first_of(quoteTriggers) != std::string::npos;
}

}  // namespace

int PathArray::JoinPaths(char* buf, int capacity, char separator, const char* quoteTriggers,
                         bool withTrailingSep) const {
  if (buf == nullptr || capacity < 1) return -1;
  size_t room = static_cast<size_t>(capacity) - 1;  // the terminator always has its byte
  size_t pos = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& path = items[i]->path;
    bool quoted = NeedsQuotes(path, quoteTriggers);
    bool last = i + 1 == items.size();
    // Example: paths "a" and "b c", triggers " ", separator ';', capacity 10: room is 9; "a" needs
    // 1 (pos 1), "b c" needs 1 + 3 + 2 = 6 (pos 7), giving a;"b c" and returning 7.
    size_t need =
        (i > 0 ? 1 : 0) + path.size() + (quoted ? 2 : 0) + (last && withTrailingSep ? 1 : 0);
    if (need > room - pos) {
      // pos ends just after the last whole path, and room kept a byte for this terminator.
      buf[pos] = '\0';
      return -1;
    }
    if (i > 0) buf[pos++] = separator;
    if (quoted) buf[pos++] = '"';
    std::memcpy(buf + pos, path.data(), path.size());
    pos += path.size();
    if (quoted) buf[pos++] = '"';
  }
  // Its byte was already counted in the last path's need.
  if (withTrailingSep && !items.empty()) buf[pos++] = separator;
  buf[pos] = '\0';
  return static_cast<int>(pos);
}

std::string PathArray::JoinPaths(std::string_view separator, const char* quoteTriggers) const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& path = items[i]->path;
    if (i > 0) out.append(separator);
    bool quoted = NeedsQuotes(path, quoteTriggers);
    if (quoted) out.push_back('"');
    out.append(path);
    if (quoted) out.push_back('"');
  }
  return out;
}

}  // namespace trx
