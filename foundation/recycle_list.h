// TRecycleListEx<T>: a fixed pool of records that move between three lists: the free list and
// two lists for the user's states (the user decides what they mean).
//
// All records are created at once by Init and never leave the array; only their list changes.
// Each list is circular and doubly linked (by index, so T needs no link fields) and keeps a count.
// Not thread-safe: the owner provides any locking.
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <new>

namespace trx {

template <typename T>
class TRecycleListEx {
 public:
  enum ListId : int { kFreeList = 0, kUsedList = 1, kUsedList2 = 2, kNoList = -1 };
  static constexpr int kListCount = 3;

  TRecycleListEx() = default;
  virtual ~TRecycleListEx() = default;  // Destroys the array.
  TRecycleListEx(const TRecycleListEx&) = delete;
  TRecycleListEx& operator=(const TRecycleListEx&) = delete;

  // Destroys any previous array, empties the lists, creates n default-constructed records and
  // appends them in array order to the free list. Returns false when the allocation fails
  // (the pool is then empty); n <= 0 leaves an empty pool and returns true.
  [[nodiscard]] bool Init(int n) {
    records.reset();
    links.reset();
    capacity = 0;
    for (Head& head : heads) head = Head{};
    if (n <= 0) return true;
    records.reset(new (std::nothrow) T[n]);
    links.reset(new (std::nothrow) Link[n]);
    if (!records || !links) {
      records.reset();
      links.reset();
      return false;
    }
    capacity = n;
    for (int i = 0; i < n; ++i) AppendIndex(kFreeList, i);
    return true;
  }

  // Unlinks the first record of list and returns it (it then belongs to no list until Put);
  // nullptr when the list is empty.
  T* Take(ListId list) {
    int first = heads[list].first;
    if (first < 0) return nullptr;
    DetachIndex(first);
    return &records[first];
  }
  // Appends rec at the end of list, first taking it out of any list it is in.
  // Returns false (nothing changed) when rec is not a record of this pool.
  bool Put(ListId list, T* rec) {
    int i = IndexOf(rec);
    if (i < 0) return false;
    if (links[i].list != kNoList) DetachIndex(i);
    AppendIndex(list, i);
    return true;
  }
  // Takes rec out of whatever list it is in. Returns false when rec is not of this pool or is
  // in no list.
  bool Detach(T* rec) {
    int i = IndexOf(rec);
    if (i < 0 || links[i].list == kNoList) return false;
    DetachIndex(i);
    return true;
  }

  T* TakeFree() { return Take(kFreeList); }
  bool PutFree(T* rec) { return Put(kFreeList, rec); }
  T* TakeUsed() { return Take(kUsedList); }
  bool PutUsed(T* rec) { return Put(kUsedList, rec); }
  T* TakeUsed2() { return Take(kUsedList2); }
  bool PutUsed2(T* rec) { return Put(kUsedList2, rec); }

  // The first record of list without taking it, or nullptr.
  T* First(ListId list) const {
    return heads[list].first < 0 ? nullptr : &records[heads[list].first];
  }
  // The record after rec in its list, or nullptr at the end (or when rec is in no list).
  T* Next(const T* rec) const {
    int i = IndexOf(rec);
    if (i < 0 || links[i].list == kNoList) return nullptr;
    int next = links[i].next;
    return next == heads[links[i].list].first ? nullptr : &records[next];
  }
  // The list rec is in, or kNoList (also for a pointer not of this pool).
  ListId ListOf(const T* rec) const {
    int i = IndexOf(rec);
    return i < 0 ? kNoList : links[i].list;
  }
  int Count(ListId list) const { return heads[list].count; }
  int Capacity() const { return capacity; }
  // Record i of the array (0 <= i < Capacity()).
  T& At(int i) const {
    assert(i >= 0 && i < capacity && "record index out of range");
    return records[i];
  }
  int IndexOf(const T* rec) const {
    if (!records || rec < records.get() || rec >= records.get() + capacity) return -1;
    return static_cast<int>(rec - records.get());
  }

 private:
  struct Link {
    int prev = -1;
    int next = -1;
    ListId list = kNoList;
  };
  struct Head {
    int first = -1;
    int count = 0;
  };

  void AppendIndex(ListId list, int i) {
    Head& head = heads[list];
    Link& link = links[i];
    link.list = list;
    if (head.first < 0) {
      link.prev = link.next = i;
      head.first = i;
    } else {
      int last = links[head.first].prev;
      link.prev = last;
      link.next = head.first;
      links[last].next = i;
      links[head.first].prev = i;
    }
    ++head.count;
  }
  void DetachIndex(int i) {
    Link& link = links[i];
    Head& head = heads[link.list];
    if (link.next == i) {
      head.first = -1;
    } else {
      links[link.prev].next = link.next;
      links[link.next].prev = link.prev;
      if (head.first == i) head.first = link.next;
    }
    --head.count;
    link = Link{};
  }

  std::unique_ptr<T[]> records;
  std::unique_ptr<Link[]> links;
  int capacity = 0;
  Head heads[kListCount];
};

}  // namespace trx
