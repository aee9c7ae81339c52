// The hard-link table: for every multiply-linked source file whose first link has been
// copied, where that copy lives (relative to the destination root) and how many more links
// are still expected. The reader adds an entry when it sends the first link of a file; the
// writer looks later links up by the source identity and links them to the first copy.
//
// The table has a fixed bucket count (linkHashSize) and never rehashes.
//
// Thread contract: every method may be called from any thread; one lock guards the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_sys.h"
#include "foundation/mutex.h"

namespace trx {

class LinkTable {
 public:
  LinkTable() = default;
  LinkTable(const LinkTable&) = delete;
  LinkTable& operator=(const LinkTable&) = delete;

  // Empties the table and sets its bucket count (0 is taken as 1). Returns false when the
  // buckets cannot be allocated (the caller reports "Can't alloc memory(hardlink)").
  [[nodiscard]] bool Init(uint32_t buckets);
  // Forgets every entry and frees the buckets.
  void Clear();

  // Records that the first link of the source file id was copied to relPath (below the
  // destination root, "/"-separated, no leading "/") and that linkCount links exist in all.
  // An entry already present for id is replaced. Returns false when the table is not set up.
  bool Add(const FileId& id, std::string_view relPath, uint64_t linkCount);

  // Takes one expected link of id: *relPath = the first copy's path. The entry goes once
  // fewer than two links remain expected. Returns false when id has no entry.
  bool TakeLink(const FileId& id, std::string* relPath);

  size_t Count() const;

 private:
  struct Node {
    FileId id;
    std::string relPath;
    uint64_t remaining = 0;  // links not yet seen, the first copy included
    std::unique_ptr<Node> next;
  };
  size_t BucketOf(const FileId& id) const REQUIRES(lock);

  mutable Mutex lock;
  std::vector<std::unique_ptr<Node>> buckets GUARDED_BY(lock);
  size_t count GUARDED_BY(lock) = 0;
};

}  // namespace trx
