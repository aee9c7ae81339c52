/*
 * Exercises TRecycleListEx, a pool of records made by Init in which each record is linked into the
 * free list, one of two used lists or no list. Take calls remove from the front of a list. Put
 * calls append at the back, also moving a record out of any list it is in. Detach unlinks a record
 * into no list. Calling Init again throws away the old records and links and fills the free list
 * again in array order. Records from outside the pool are refused.
 */
#include "foundation/recycle_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace trx {
namespace {

struct Slot {
  // The default of -1 shows when Init has built a record anew.
  int id = -1;
};

using Pool = TRecycleListEx<Slot>;

// The records of list from first to last.
std::vector<int> Indexes(const Pool& pool, Pool::ListId list) {
  std::vector<int> out;
  // Walks a list from First through Next and maps each record to its array index.
  for (Slot* s = pool.First(list); s != nullptr; s = pool.Next(s)) out.push_back(pool.IndexOf(s));
  return out;
}

TEST(RecycleList, InitFillsTheFreeListInArrayOrder) {
  Pool pool;
  ASSERT_TRUE(pool.Init(4));
  EXPECT_EQ(pool.Capacity(), 4);
  EXPECT_EQ(pool.Count(Pool::kFreeList), 4);
  EXPECT_EQ(pool.Count(Pool::kUsedList), 0);
  EXPECT_EQ(Indexes(pool, Pool::kFreeList), (std::vector<int>{0, 1, 2, 3}));
  // Taking from an empty used list returns null.
  EXPECT_EQ(pool.TakeUsed(), nullptr);
}

TEST(RecycleList, TakeFromFrontPutAtBack) {
  Pool pool;
  ASSERT_TRUE(pool.Init(3));
  Slot* a = pool.TakeFree();
  Slot* b = pool.TakeFree();
  EXPECT_EQ(pool.IndexOf(a), 0);
  EXPECT_EQ(pool.IndexOf(b), 1);
  // A record that has been taken belongs to no list until it is put again.
  EXPECT_EQ(pool.ListOf(a), Pool::kNoList);
  EXPECT_EQ(pool.Count(Pool::kFreeList), 1);
  ASSERT_TRUE(pool.PutUsed(b));
  ASSERT_TRUE(pool.PutUsed(a));
  // Puts append: b then a gives {1, 0}, and TakeUsed returns the front record b.
  EXPECT_EQ(Indexes(pool, Pool::kUsedList), (std::vector<int>{1, 0}));
  EXPECT_EQ(pool.TakeUsed(), b);
  ASSERT_TRUE(pool.PutUsed2(b));
  EXPECT_EQ(pool.ListOf(b), Pool::kUsedList2);
  EXPECT_EQ(pool.Count(Pool::kUsedList), 1);
  EXPECT_EQ(pool.Count(Pool::kUsedList2), 1);
  // Every record is in exactly one place.
  EXPECT_EQ(
      pool.Count(Pool::kFreeList) + pool.Count(Pool::kUsedList) + pool.Count(Pool::kUsedList2), 3);
  // The last record of a list taken leaves it empty.
  EXPECT_EQ(pool.TakeUsed2(), b);
  EXPECT_EQ(pool.First(Pool::kUsedList2), nullptr);
  EXPECT_EQ(pool.TakeUsed2(), nullptr);
}

TEST(RecycleList, PutMovesARecordFromTheMiddleOfAList) {
  Pool pool;
  ASSERT_TRUE(pool.Init(5));
  // Putting a record that is still on the free list takes it from the middle of that list.
  ASSERT_TRUE(pool.PutUsed(&pool.At(2)));  // straight from the free list
  EXPECT_EQ(Indexes(pool, Pool::kFreeList), (std::vector<int>{0, 1, 3, 4}));
  ASSERT_TRUE(pool.PutUsed(&pool.At(0)));  // the head of the free list
  EXPECT_EQ(Indexes(pool, Pool::kFreeList), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(Indexes(pool, Pool::kUsedList), (std::vector<int>{2, 0}));
  ASSERT_TRUE(pool.Detach(&pool.At(4)));
  // The second Detach fails because the record is no longer in any list.
  EXPECT_FALSE(pool.Detach(&pool.At(4)));
  EXPECT_EQ(Indexes(pool, Pool::kFreeList), (std::vector<int>{1, 3}));
  EXPECT_EQ(pool.Count(Pool::kFreeList), 2);
}

TEST(RecycleList, RefusesForeignRecordsAndReinitStartsOver) {
  Pool pool;
  ASSERT_TRUE(pool.Init(2));
  Slot stranger;
  // A record outside the pool's array is refused, and it reports no list.
  EXPECT_FALSE(pool.PutFree(&stranger));
  EXPECT_EQ(pool.ListOf(&stranger), Pool::kNoList);
  pool.At(0).id = 7;
  pool.PutUsed(pool.TakeFree());
  // Re-init empties the used lists and replaces the record that was marked with 7 by a default
  // record.
  ASSERT_TRUE(pool.Init(3));
  EXPECT_EQ(pool.Count(Pool::kUsedList), 0);
  EXPECT_EQ(pool.Count(Pool::kFreeList), 3);
  EXPECT_EQ(pool.At(0).id, -1);  // fresh default-constructed records
  // Init(0) succeeds with an empty pool, so TakeFree has nothing to return.
  ASSERT_TRUE(pool.Init(0));
  EXPECT_EQ(pool.TakeFree(), nullptr);
}

}  // namespace
}  // namespace trx
