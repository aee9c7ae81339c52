#include "foundation/tick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace trx {
namespace {

TEST(Tick, AdvancesInMilliseconds) {
  uint64_t start = Tick64();
  uint32_t start32 = Tick32();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  uint64_t elapsed = Tick64() - start;
  EXPECT_GE(elapsed, 59u);  // the two reads may straddle a millisecond edge
  EXPECT_LT(elapsed, 5000u);
  uint32_t elapsed32 = Tick32() - start32;  // unsigned subtraction survives a wrap
  EXPECT_GE(elapsed32, 59u);
  EXPECT_LT(elapsed32, 5000u);
}

TEST(Tick, Tick32IsTheLowHalf) {
  uint64_t wide = Tick64();
  uint32_t narrow = Tick32();
  EXPECT_LT(static_cast<uint32_t>(narrow - static_cast<uint32_t>(wide)), 1000u);
}

}  // namespace
}  // namespace trx
