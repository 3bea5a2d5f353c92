/*
 * Checks the cardinality estimator from its hash up to its byte form. A value is hashed, the top
 * bits of the hash pick a register, and the register keeps the largest rank seen, which is why
 * repeats change nothing and merging equals offering everything to one estimator. Exact register,
 * word and byte values are tested, since the serialized form has to match on both ends.
 */
#include "lib/util/hll/hyper_log_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace morvia::hll {
namespace {

// Unwraps the result without checking it, so it is only for sizes that creation accepts.
HyperLogLog make(uint32_t log2m = 10) { return *NewHyperLogLogInt(log2m); }

// A fixed seed gives the same values on every run, so the estimate does not vary between runs.
int64_t filled(int n, uint64_t seed) {
  HyperLogLog h = make();
  std::mt19937_64 rng(seed);
  for (int i = 0; i < n; ++i) h.OfferLong(rng());
  return h.Cardinality();
}

TEST(HyperLogLog, NewEstimatorIsEmpty) {
  HyperLogLog h = make();
  EXPECT_EQ(h.Cardinality(), 0);
  // Six registers share a 32-bit word, so 1024 registers need 171 words, or 684 bytes. The
  // serialized form adds 8 bytes: log2m (0x0A) and the word count (0xAB = 171), both big-endian.
  EXPECT_EQ(h.Sizeof(), 684);
  io::Bytes want(692, 0);
  want[3] = 0x0A;
  want[7] = 0xAB;
  EXPECT_EQ(h.GetBytes(), want);
}

// Values worked out by hand from the mixing steps; the collector computes the same.
TEST(HyperLogLog, HashesKnownValues) {
  EXPECT_EQ(HashLong(0), 0u);
  EXPECT_EQ(HashLong(1), 1527037976u);
  EXPECT_EQ(HashLong(0x123456789abcdef0), 2505042683u);
  EXPECT_EQ(HashLong(~uint64_t{0}), 2257181111u);
  EXPECT_EQ(HashInt(1), 1527037976u);  // a high part of 0 changes nothing
  EXPECT_EQ(HashInt(0xdeadbeef), 926946910u);
}

// With log2m 10 the top 10 bits of the hash choose the register and the other 22 give its value,
// the number of leading zeros plus one. 1527037976 >> 22 is 364, and the rest begins with three
// zeros, so the value is 4. A hash of 0 has 22 zeros, hence 23.
TEST(HyperLogLog, OfferUpdatesTheIndexedRegister) {
  HyperLogLog h = make();
  EXPECT_TRUE(h.OfferLong(0));  // hash 0: register 0, the largest value 23
  EXPECT_EQ(h.Registers().Get(0), 23u);
  EXPECT_TRUE(h.OfferLong(1));  // hash 1527037976: register 364, value 4
  EXPECT_EQ(h.Registers().Get(364), 4u);
  EXPECT_TRUE(h.OfferLong(0x123456789abcdef0));  // register 597, value 3
  EXPECT_EQ(h.Registers().Get(597), 3u);
  EXPECT_FALSE(h.Offer(1));  // same hash as OfferLong(1)
}

TEST(HyperLogLog, RepeatedValueCountsOnce) {
  HyperLogLog h = make();
  EXPECT_TRUE(h.OfferLong(42));
  const io::Bytes once = h.GetBytes();
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(h.OfferLong(42));
  EXPECT_EQ(h.GetBytes(), once);
  EXPECT_EQ(h.Cardinality(), 1);
}

// The standard error for 1024 registers is about 1.04 / 32, or 3.3 percent, so the limit is
// roughly three times that.
TEST(HyperLogLog, EstimatesWithinTenPercent) {
  for (int n : {1000, 100000}) {
    for (uint64_t seed : {1, 2, 3}) {
      const int64_t est = filled(n, seed);
      EXPECT_NEAR(static_cast<double>(est), n, n * 0.1) << n << " seed " << seed;
    }
  }
}

TEST(HyperLogLog, SmallRangeUsesLinearCounting) {
  RegisterSet rs(1024);
  rs.Set(5, 1);
  EXPECT_EQ(NewHyperLogLog(10, rs)->Cardinality(), 1);  // 1024 ln(1024/1023)
  // Register 5 is set again, so exactly 512 registers are left empty and the estimate is 1024 ln
  // 2, about 710.
  for (int i = 0; i < 512; ++i) rs.Set(i, 1);
  EXPECT_EQ(NewHyperLogLog(10, rs)->Cardinality(), std::llround(1024 * std::log(2.0)));
}

// Every register small but none 0: linear counting has no finite value, the
// raw estimate is used instead.
TEST(HyperLogLog, NoEmptyRegisterGivesTheRawEstimate) {
  RegisterSet rs(1024);
  for (int i = 0; i < 1024; ++i) rs.Set(i, 1);
  const double alphaMM = 0.7213 / (1 + 1.079 / 1024) * 1024 * 1024;
  // Each register adds 1/2 to the harmonic sum, so 1024 of them make 512, and the estimate is
  // 1476.
  EXPECT_EQ(NewHyperLogLog(10, rs)->Cardinality(), std::llround(alphaMM / 512));
}

TEST(HyperLogLog, MergeCombinesWithoutChangingThis) {
  HyperLogLog a = make(), b = make();
  // The two ranges overlap in 250 to 499, so a merge that added counts would come out too high.
  for (uint64_t i = 0; i < 500; ++i) a.OfferLong(i);
  for (uint64_t i = 250; i < 1000; ++i) b.OfferLong(i);
  const io::Bytes aBefore = a.GetBytes();

  auto self = a.Merge(a);
  ASSERT_TRUE(self.ok());
  // A merge keeps the larger value of each register, so merging with itself changes nothing.
  EXPECT_EQ(*self, a);
  EXPECT_EQ(self->Cardinality(), a.Cardinality());

  HyperLogLog all = make();
  for (uint64_t i = 0; i < 1000; ++i) all.OfferLong(i);
  auto ab = a.Merge(b);
  ASSERT_TRUE(ab.ok());
  EXPECT_EQ(*ab, all);  // merging is the same as offering everything to one
  EXPECT_EQ(a.GetBytes(), aBefore);

  // An empty list gives a plain copy.
  EXPECT_EQ(*a.Merge(std::span<const HyperLogLog* const>{}), a);

  // AddAll, unlike Merge, changes the estimator it is called on.
  ASSERT_TRUE(a.AddAll(b).ok());
  EXPECT_EQ(a, all);
}

TEST(HyperLogLog, DifferentSizesDoNotMerge) {
  HyperLogLog a = make(10), b = make(11);
  b.OfferLong(7);
  const HyperLogLog before = a;
  const result::Status s = a.AddAll(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "AddAll Cannot merge estimators of different sizes");
  // The failed call must leave every register as it was.
  EXPECT_EQ(a, before);
  const HyperLogLog* list[] = {&a, &b};
  EXPECT_FALSE(a.Merge(list).ok());
}

TEST(HyperLogLog, CreationLimits) {
  EXPECT_FALSE(NewHyperLogLogInt(31).has_value());
  EXPECT_FALSE(NewHyperLogLog(31, RegisterSet(1)).has_value());
  EXPECT_FALSE(NewHyperLogLog(10, RegisterSet(512)).has_value());  // index would run past the set
  // The degenerate sizes stay within their registers.
  for (uint32_t log2m : {0u, 1u, 2u, 4u}) {
    HyperLogLog h = make(log2m);
    for (uint64_t v = 0; v < 5000; ++v) h.OfferLong(v * 0x9E3779B97F4A7C15ull);
    for (uint32_t w : h.Registers().ReadOnlyBits()) {
      // Six registers of 5 bits fill 30 bits, so the top two of each word stay clear.
      EXPECT_EQ(w >> 30, 0u);
    }
    // The last word may have slots beyond the register count, and no offer may reach them.
    for (int pos = h.Registers().Count(); pos < h.Registers().Size() * 6; ++pos) {
      EXPECT_EQ(h.Registers().Get(pos), 0u) << log2m;
    }
    EXPECT_GT(h.Cardinality(), 0) << log2m;
  }
}

TEST(HyperLogLog, BytesRoundTrip) {
  for (uint32_t log2m : {0u, 4u, 10u, 11u}) {
    HyperLogLog h = make(log2m);
    for (uint64_t v = 0; v < 300; ++v) h.OfferLong(v);
    auto back = FromBytes(h.GetBytes());
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, h);
    EXPECT_EQ(back->Cardinality(), h.Cardinality());
  }
}

TEST(HyperLogLog, FromBytesRefusesMalformedInput) {
  const io::Bytes good = make().GetBytes();
  // Copies the good bytes with one changed, so each case fails for that byte alone.
  auto with = [&](size_t at, uint8_t v) {
    io::Bytes b = good;
    b[at] = v;
    return b;
  };
  io::Bytes shortened(good.begin(), good.end() - 1);
  io::Bytes longer = good;
  longer.push_back(0);
  // The word count is right for log2m 30 (2^30 / 6 rounded up), so only the absent body gives it
  // away.
  const io::Bytes hugeClaim = {0, 0, 0, 30, 0x0A, 0xAA, 0xAA, 0xAB};  // 2^30 registers, no words
  const std::pair<const char*, io::Bytes> cases[] = {
      {"empty", {}},
      {"header cut", {0, 0, 0, 10}},
      {"body cut", shortened},
      {"trailing byte", longer},
      {"log2m 31", with(3, 31)},
      {"negative log2m", with(0, 0x80)},
      {"word count off", with(7, 0xAA)},
      {"huge claim", hugeClaim},
      {"top bits set", with(8, 0x40)},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(FromBytes(bytes).ok()) << name;
  // Word 170 holds registers 1020..1023; its slots 4 and 5 (bits 20..29) are unused.
  io::Bytes padded = good;
  // Word 170 starts at byte 688, after the 8 header bytes, and its second byte holds bits 16 to
  // 23, so 0x10 there is bit 20.
  padded[8 + 170 * 4 + 1] = 0x10;  // bit 20: register 1024
  EXPECT_FALSE(FromBytes(padded).ok());
  padded[8 + 170 * 4 + 1] = 0x08;  // bit 19: register 1023, in use
  EXPECT_TRUE(FromBytes(padded).ok());
}

}  // namespace
}  // namespace morvia::hll
