/*
 * Checks the packed layout of six 5-bit registers to a 32-bit word, first through single reads and
 * writes, then through the whole-word maximum and the merge. The two random tests work out the
 * expected result one register at a time, and their fixed seeds make a failure repeatable.
 */
#include "lib/util/hll/register_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace morvia::hll {
namespace {

TEST(RegisterSet, SizeCountsSixRegistersPerWord) {
  // The size is not a plain round-up of count / 6: 6 registers give 2 words, while 192 give
  // exactly 32. 1024 / 6 is 170 with a remainder, hence 171.
  const std::pair<int, int> cases[] = {{1, 1}, {5, 1}, {6, 2}, {16, 3}, {192, 32}, {1024, 171}, {2048, 342}};
  for (auto [count, size] : cases) EXPECT_EQ(RegisterSet(count).Size(), size) << count;
}

TEST(RegisterSet, PositionSevenLandsInWordOneBitsFiveToNine) {
  RegisterSet rs(1024);
  // 7 / 6 picks word 1 and 7 % 6 picks slot 1, so the shift is 5 bits.
  rs.Set(7, 0x1F);
  EXPECT_EQ(rs.ReadOnlyBits()[1], 0x1Fu << 5);
  for (size_t i = 0; i < rs.ReadOnlyBits().size(); ++i) {
    if (i != 1) {
      EXPECT_EQ(rs.ReadOnlyBits()[i], 0u) << i;
    }
  }
  EXPECT_EQ(rs.Get(7), 0x1Fu);
  EXPECT_EQ(rs.Get(6), 0u);
  EXPECT_EQ(rs.Get(8), 0u);
}

TEST(RegisterSet, SetAndUpdateLeaveNeighboursAlone) {
  RegisterSet rs(12);
  for (int i = 0; i < 12; ++i) rs.Set(i, 31);
  rs.Set(3, 4);
  EXPECT_FALSE(rs.UpdateIfGreater(3, 4));
  EXPECT_FALSE(rs.UpdateIfGreater(3, 2));
  EXPECT_TRUE(rs.UpdateIfGreater(3, 9));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(rs.Get(i), i == 3 ? 9u : 31u) << i;
  for (uint32_t w : rs.ReadOnlyBits()) {
    EXPECT_EQ(w >> 30, 0u);  // the top two bits stay 0
  }
}

// The word-parallel maximum against a register-by-register one, with the
// extremes 0 and 31 made frequent.
TEST(RegisterSet, WordMaximumMatchesRegisterMaximum) {
  std::mt19937 rng(3);
  auto reg = [&] {
    // Values 32 to 39 become 0 when even and 31 when odd, so each extreme turns up in 5 of 40
    // draws.
    const uint32_t r = rng() % 40;
    return r < 32 ? r : (r % 2 ? 31u : 0u);
  };
  for (int round = 0; round < 200000; ++round) {
    uint32_t a = 0, b = 0;
    for (int k = 0; k < 6; ++k) {
      a |= reg() << (5 * k);
      b |= reg() << (5 * k);
    }
    uint32_t want = 0;
    for (int k = 0; k < 6; ++k) want |= std::max((a >> 5 * k) & 31, (b >> 5 * k) & 31) << (5 * k);
    ASSERT_EQ(MaxRegisters(a, b), want) << std::hex << a << " " << b;
  }
}

// Whole sets go four words at a time with a word-by-word tail.
TEST(RegisterSet, MergeTakesTheLargerRegister) {
  std::mt19937 rng(5);
  // 1024 registers take 171 words, 42 groups of four and a tail of three, so both loops run.
  for (int count : {1024, 1000, 30}) {
    for (int round = 0; round < 50; ++round) {
      RegisterSet a(count), b(count);
      std::vector<uint32_t> want(count);
      for (int i = 0; i < count; ++i) {
        const uint32_t x = rng() % 32, y = rng() % 32;
        a.Set(i, x);
        b.Set(i, y);
        want[i] = std::max(x, y);
      }
      a.Merge(b);
      for (int i = 0; i < count; ++i) ASSERT_EQ(a.Get(i), want[i]) << count << " " << i;
    }
  }
}

}  // namespace
}  // namespace morvia::hll
