// THashTblT / THashObjT: an intrusive chained hash table with a fixed bucket count.
//
// Nodes derive from THashObjT and carry their own chain links, so adding and removing never
// allocates. Each bucket is a sentinel node whose links point to itself while its chain is empty.
// Tables never rehash: the owner chooses the bucket count at Init. Subclasses compare a node
// with a lookup key in Matches. Not thread-safe: the owner provides any locking.
#pragma once

#include <cassert>
#include <cstdint>
#include <new>

namespace trx {

template <typename IdT>
class THashObjT {
 public:
  THashObjT() = default;
  // A node deleted while registered takes itself out of its chain first. (The table's count is
  // not told: remove a node with THashTblT::Remove before deleting it yourself.)
  virtual ~THashObjT() { Unlink(); }
  THashObjT(const THashObjT&) = delete;
  THashObjT& operator=(const THashObjT&) = delete;

  // Links this node at the front of bucket's chain. Returns false (nothing changed) when the
  // node is already linked.
  virtual bool Link(THashObjT* bucket) {
    if (IsLinked()) return false;
    nextLink = bucket->nextLink;
    prevLink = bucket;
    bucket->nextLink->prevLink = this;
    bucket->nextLink = this;
    return true;
  }
  // Takes this node out of its chain. Returns false when it was not linked.
  virtual bool Unlink() {
    if (!IsLinked()) return false;
    prevLink->nextLink = nextLink;
    nextLink->prevLink = prevLink;
    prevLink = nextLink = nullptr;
    return true;
  }
  // True while the node sits in a chain. (An empty sentinel links to itself and is not "linked".)
  bool IsLinked() const { return nextLink != nullptr && nextLink != this; }
  IdT HashId() const { return hashId; }

 private:
  template <typename>
  friend class THashTblT;
  void MakeSentinel() { prevLink = nextLink = this; }

  THashObjT* prevLink = nullptr;
  THashObjT* nextLink = nullptr;
  IdT hashId = 0;  // the id the node was registered under
};

template <typename IdT>
class THashTblT {
 public:
  using Node = THashObjT<IdT>;
  static constexpr uint32_t kDefaultBuckets = 10000;

  THashTblT() = default;
  // Runs UnInit: deletes the nodes still registered when ownsNodes is set.
  virtual ~THashTblT() { UnInit(); }
  THashTblT(const THashTblT&) = delete;
  THashTblT& operator=(const THashTblT&) = delete;

  // Sets the bucket count (0 is taken as 1) and allocates empty buckets; a table already
  // initialised is UnInit first. Returns false only when the allocation fails (no buckets then).
  [[nodiscard]] virtual bool Init(uint32_t n) {
    UnInit();
    bucketCount = n == 0 ? 1 : n;
    buckets = new (std::nothrow) Node[bucketCount];
    if (buckets == nullptr) return false;
    for (uint32_t i = 0; i < bucketCount; ++i) buckets[i].MakeSentinel();
    nodeCount = 0;
    return true;
  }

  // Empties the table and frees the buckets. Registered nodes are deleted when ownsNodes is set;
  // otherwise they stay alive and are detached (not linked), so deleting them later is safe.
  virtual void UnInit() {
    if (buckets != nullptr) {
      for (uint32_t i = 0; i < bucketCount; ++i) {
        Node* bucket = &buckets[i];
        while (bucket->nextLink != bucket) {
          Node* node = bucket->nextLink;
          node->Unlink();
          if (ownsNodes) delete node;
        }
      }
      delete[] buckets;
      buckets = nullptr;
    }
    nodeCount = 0;
  }

  // Stores hashId in node and links it at the front of bucket hashId % bucketCount.
  // Returns false (nothing changed) when the node is already linked or the table has no buckets.
  virtual bool Add(Node* node, IdT hashId) {
    if (buckets == nullptr || node->IsLinked()) return false;
    node->hashId = hashId;
    node->Link(&buckets[BucketIndex(hashId)]);
    ++nodeCount;
    return true;
  }

  // Takes node out of the table. Returns false when it was not linked.
  virtual bool Remove(Node* node) {
    if (!node->Unlink()) return false;
    assert(nodeCount > 0 && "Remove of a node registered in another table");
    --nodeCount;
    return true;
  }

  // UnInit, then Init with the same bucket count. Returns Init's result.
  virtual bool Reset() {
    uint32_t n = bucketCount;
    UnInit();
    return Init(n);
  }

  // Scans bucket hashId % bucketCount from the front; returns the first node registered under
  // hashId for which Matches(node, key) holds, or nullptr.
  virtual Node* Find(const void* key, IdT hashId) const {
    if (buckets == nullptr) return nullptr;
    Node* bucket = &buckets[BucketIndex(hashId)];
    for (Node* node = bucket->nextLink; node != bucket; node = node->nextLink) {
      if (node->hashId == hashId && Matches(node, key)) return node;
    }
    return nullptr;
  }

  // Number of registered nodes.
  virtual int Count() const { return static_cast<int>(nodeCount); }

  uint32_t BucketCount() const { return bucketCount; }
  bool IsInitialised() const { return buckets != nullptr; }

  // When set (the default), UnInit deletes the nodes still registered.
  uint32_t ownsNodes = 1;

 protected:
  // Compares a registered node with a lookup key (the subclass knows both types).
  virtual bool Matches(const Node* node, const void* key) const = 0;

 private:
  uint32_t BucketIndex(IdT hashId) const {
    return static_cast<uint32_t>(static_cast<uint64_t>(hashId) % bucketCount);
  }

  Node* buckets = nullptr;
  uint32_t bucketCount = kDefaultBuckets;
  uint32_t nodeCount = 0;
};

}  // namespace trx
