#include "engine/link_table.h"

#include "foundation/hash_bytes.h"

namespace trx {

bool LinkTable::Init(uint32_t bucketCount) {
  MutexLock guard(lock);
  buckets.clear();
  count = 0;
  // Sized once per run, never rehashed.
  buckets.resize(bucketCount == 0 ? 1 : bucketCount);
  return buckets.size() != 0;
}

void LinkTable::Clear() {
  MutexLock guard(lock);
  // Long chains are unlinked one node at a time, so no destructor recursion runs deep.
  for (auto& head : buckets) {
    while (head != nullptr) head = std::move(head->next);
  }
  buckets.clear();
  count = 0;
}

size_t LinkTable::BucketOf(const FileId& id) const {
  return static_cast<size_t>(HashBytes64(&id, sizeof(id)) % buckets.size());
}

bool LinkTable::Add(const FileId& id, std::string_view relPath, uint64_t linkCount) {
  MutexLock guard(lock);
  if (buckets.empty()) return false;
  std::unique_ptr<Node>& head = buckets[BucketOf(id)];
  for (Node* n = head.get(); n != nullptr; n = n->next.get()) {
    if (n->id == id) {
      n->relPath.assign(relPath);
      n->remaining = linkCount;
      return true;
    }
  }
  auto node = std::make_unique<Node>();
  node->id = id;
  node->relPath.assign(relPath);
  node->remaining = linkCount;
  node->next = std::move(head);
  head = std::move(node);
  ++count;
  return true;
}

bool LinkTable::TakeLink(const FileId& id, std::string* relPath) {
  MutexLock guard(lock);
  if (buckets.empty()) return false;
  std::unique_ptr<Node>* link = &buckets[BucketOf(id)];
  while (*link != nullptr && !((*link)->id == id)) link = &(*link)->next;
  if (*link == nullptr) return false;
  Node* node = link->get();
  *relPath = node->relPath;
  if (node->remaining > 0) --node->remaining;
  // The first copy and this link are both made: fewer than two left means nobody else
  // will ask for it.
  if (node->remaining < 2) {
    *link = std::move(node->next);
    --count;
  }
  return true;
}

size_t LinkTable::Count() const {
  MutexLock guard(lock);
  return count;
}

}  // namespace trx
