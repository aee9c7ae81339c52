/*
 * Checks DynBuf through its public data, capacity and used fields: Alloc resets used to 0 and
 * zeroes the first and last two bytes, even when the size is below four, and Alloc(0) leaves no
 * buffer; a move leaves the source empty.
 */
#include "foundation/dyn_buf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace trx {
namespace {

TEST(DynBuf, AllocZeroesBothEnds) {
  DynBuf buf;
  ASSERT_TRUE(buf.Alloc(64));
  EXPECT_EQ(buf.capacity, 64u);
  EXPECT_EQ(buf.used, 0u);
  const char zeros[2] = {0, 0};
  EXPECT_EQ(std::memcmp(buf.data, zeros, 2), 0);
  // Offset 62 is capacity 64 minus 2, the last two bytes.
  EXPECT_EQ(std::memcmp(buf.data + 62, zeros, 2), 0);

  buf.used = 10;
  ASSERT_TRUE(buf.Alloc(1));  // shorter than both edges together
  EXPECT_EQ(buf.capacity, 1u);
  EXPECT_EQ(buf.used, 0u);
  EXPECT_EQ(buf.data[0], 0);

  ASSERT_TRUE(buf.Alloc(0));
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.capacity, 0u);
}

TEST(DynBuf, MoveHandsOverTheBuffer) {
  DynBuf a;
  ASSERT_TRUE(a.Alloc(16));
  a.used = 3;
  char* data = a.data;
  DynBuf b(std::move(a));
  EXPECT_EQ(a.data, nullptr);
  EXPECT_EQ(a.capacity, 0u);
  EXPECT_EQ(b.data, data);
  EXPECT_EQ(b.used, 3u);
}

}  // namespace
}  // namespace trx
