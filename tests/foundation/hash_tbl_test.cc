#include "foundation/hash_tbl.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace trx {
namespace {

// A node that counts its destructions, keyed by an int.
struct IntNode : THashObjT<unsigned> {
  IntNode(int v, int* deaths) : value(v), deleted(deaths) {}
  ~IntNode() override { ++*deleted; }
  int value;
  int* deleted;
};

class IntTable : public THashTblT<unsigned> {
 protected:
  bool Matches(const THashObjT<unsigned>* node, const void* key) const override {
    return static_cast<const IntNode*>(node)->value == *static_cast<const int*>(key);
  }
};

IntNode* FindInt(const IntTable& table, int value, unsigned hashId) {
  return static_cast<IntNode*>(table.Find(&value, hashId));
}

TEST(HashTbl, FreshTableDefaults) {
  IntTable table;
  EXPECT_EQ(table.BucketCount(), 10000u);
  EXPECT_EQ(table.Count(), 0);
  EXPECT_EQ(table.ownsNodes, 1u);
  EXPECT_FALSE(table.IsInitialised());
  int deaths = 0;
  IntNode node(1, &deaths);
  EXPECT_FALSE(table.Add(&node, 1));  // no buckets yet
  EXPECT_EQ(FindInt(table, 1, 1), nullptr);
}

TEST(HashTbl, AddFindRemoveWithCollidingIds) {
  IntTable table;
  ASSERT_TRUE(table.Init(7));
  int deaths = 0;
  // 3, 10 and 17 share a bucket of 7; ids 3 and 3 + 7 differ, so both checks matter.
  auto* a = new IntNode(100, &deaths);
  auto* b = new IntNode(200, &deaths);
  auto* c = new IntNode(300, &deaths);
  ASSERT_TRUE(table.Add(a, 3));
  ASSERT_TRUE(table.Add(b, 10));
  ASSERT_TRUE(table.Add(c, 3));
  EXPECT_EQ(table.Count(), 3);
  EXPECT_FALSE(table.Add(a, 17));  // already linked: refused, id kept
  EXPECT_EQ(a->HashId(), 3u);
  EXPECT_EQ(table.Count(), 3);

  EXPECT_EQ(FindInt(table, 100, 3), a);
  EXPECT_EQ(FindInt(table, 200, 10), b);
  EXPECT_EQ(FindInt(table, 300, 3), c);
  EXPECT_EQ(FindInt(table, 200, 3), nullptr);  // matching key under another id
  EXPECT_EQ(FindInt(table, 100, 10), nullptr);

  EXPECT_TRUE(table.Remove(b));
  EXPECT_FALSE(table.Remove(b));
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(FindInt(table, 200, 10), nullptr);
  EXPECT_EQ(FindInt(table, 300, 3), c);
  delete b;
  table.UnInit();  // owns the other two
  EXPECT_EQ(deaths, 3);
  EXPECT_EQ(table.Count(), 0);
}

TEST(HashTbl, NodeDeletedWhileLinkedLeavesItsChain) {
  IntTable table;
  ASSERT_TRUE(table.Init(1));
  int deaths = 0;
  auto* a = new IntNode(1, &deaths);
  auto* b = new IntNode(2, &deaths);
  auto* c = new IntNode(3, &deaths);
  table.Add(a, 1);
  table.Add(b, 2);
  table.Add(c, 3);
  delete b;  // middle of the one chain
  EXPECT_EQ(FindInt(table, 1, 1), a);
  EXPECT_EQ(FindInt(table, 3, 3), c);
  EXPECT_EQ(FindInt(table, 2, 2), nullptr);
}

// Regression: nodes left alive by a table that does not own them must not point into its
// freed buckets, or deleting them later writes to freed memory.
TEST(HashTbl, NotOwningLeavesNodesAliveAndDetached) {
  int deaths = 0;
  std::vector<std::unique_ptr<IntNode>> nodes;
  {
    IntTable table;
    table.ownsNodes = 0;
    ASSERT_TRUE(table.Init(5));
    for (int i = 0; i < 20; ++i) {
      nodes.push_back(std::make_unique<IntNode>(i, &deaths));
      ASSERT_TRUE(table.Add(nodes.back().get(), static_cast<unsigned>(i)));
    }
    table.UnInit();
    EXPECT_EQ(table.Count(), 0);
    EXPECT_EQ(deaths, 0);
    for (auto& node : nodes) EXPECT_FALSE(node->IsLinked());
    ASSERT_TRUE(table.Init(5));
    ASSERT_TRUE(table.Add(nodes[0].get(), 0));  // detached nodes can be added again
  }
  EXPECT_EQ(deaths, 0);
  nodes.clear();  // each destructor unlinks safely
  EXPECT_EQ(deaths, 20);
}

TEST(HashTbl, ResetKeepsBucketCountAndDeletesOwnedNodes) {
  IntTable table;
  ASSERT_TRUE(table.Init(13));
  int deaths = 0;
  table.Add(new IntNode(1, &deaths), 1);
  table.Add(new IntNode(2, &deaths), 2);
  ASSERT_TRUE(table.Reset());
  EXPECT_EQ(deaths, 2);
  EXPECT_EQ(table.BucketCount(), 13u);
  EXPECT_EQ(table.Count(), 0);
  table.Add(new IntNode(3, &deaths), 3);
  ASSERT_TRUE(table.Init(3));  // a second Init empties the table first
  EXPECT_EQ(deaths, 3);
  EXPECT_EQ(table.BucketCount(), 3u);
}

TEST(HashTbl, HashIdAboveBucketCountWrapsUnsigned) {
  IntTable table;
  ASSERT_TRUE(table.Init(10000));
  int deaths = 0;
  auto* node = new IntNode(9, &deaths);
  ASSERT_TRUE(table.Add(node, 0xFFFFFFFFu));
  EXPECT_EQ(FindInt(table, 9, 0xFFFFFFFFu), node);
}

}  // namespace
}  // namespace trx
