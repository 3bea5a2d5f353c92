#include "lib/util/hll/row_estimator.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace morvia::hll {
namespace {

HyperLogLog fullOf(const std::vector<uint64_t>& values, uint32_t log2m = 10) {
  HyperLogLog h = *NewHyperLogLogInt(log2m);
  for (uint64_t v : values) h.OfferLong(v);
  return h;
}

// A row estimator fed one value at a time, starting from the first alone.
RowEstimator rowOf(const std::vector<uint64_t>& values, uint32_t log2m = 10) {
  RowEstimator r = *RowEstimator::One(log2m, values.front());
  for (std::size_t i = 1; i < values.size(); ++i) r.OfferLong(values[i]);
  return r;
}

void expectSame(const RowEstimator& r, const HyperLogLog& h, const char* what) {
  EXPECT_EQ(r.Cardinality(), h.Cardinality()) << what;
  EXPECT_EQ(r.GetBytes(), h.GetBytes()) << what;
  EXPECT_EQ(r.ByteSize(), h.ByteSize()) << what;
}

// One session, the step to two, and repeats: the count and the bytes the
// collector receives are those of the full estimator, registers made only
// once a second distinct session joins.
TEST(RowEstimator, OneSessionThenTwoMatchTheFullEstimator) {
  // 0 and 1 land on registers 0 and 364; a repeated value changes nothing.
  const std::vector<std::vector<uint64_t>> cases = {
      {0}, {1}, {0x123456789abcdef0}, {~uint64_t{0}}, {42, 42, 42}, {0, 1}, {1, 0, 1}, {7, 8, 9, 10},
  };
  for (const auto& values : cases) {
    RowEstimator r = rowOf(values);
    expectSame(r, fullOf(values), "offered");
    bool distinct = false;
    for (uint64_t v : values) distinct |= v != values.front();
    EXPECT_EQ(r.HasRegisters(), distinct);
  }
  EXPECT_EQ(RowEstimator::One(10, 5)->Cardinality(), 1);
  std::mt19937_64 rng(7);
  for (uint32_t log2m : {0u, 1u, 4u, 10u, 16u}) {
    for (int i = 0; i < 50; ++i) {
      const std::vector<uint64_t> values = {rng(), rng()};
      expectSame(rowOf({values[0]}, log2m), fullOf({values[0]}, log2m), "one");
      expectSame(rowOf(values, log2m), fullOf(values, log2m), "two");
    }
  }
}

// Merging rows in every state: one session into one, into many, many into one.
TEST(RowEstimator, MergesMatchTheFullEstimator) {
  struct Case {
    std::vector<uint64_t> a, b;
  };
  const std::vector<Case> cases = {
      {{1}, {2}}, {{1}, {1}}, {{1}, {2, 3}}, {{2, 3}, {1}}, {{2, 3}, {3, 4}}, {{0}, {0, 0}},
  };
  for (const Case& c : cases) {
    RowEstimator a = rowOf(c.a);
    const RowEstimator b = rowOf(c.b);
    ASSERT_TRUE(a.AddAll(b));
    std::vector<uint64_t> all = c.a;
    all.insert(all.end(), c.b.begin(), c.b.end());
    expectSame(a, fullOf(all), "merged");
    EXPECT_EQ(a.HasRegisters(), fullOf(all).Cardinality() > 1);
    expectSame(b, fullOf(c.b), "the merged-in row is unchanged");
  }
  // A full estimator taken as it is merges the same way.
  RowEstimator full = fullOf({1, 2});
  ASSERT_TRUE(full.AddAll(rowOf({3})));
  expectSame(full, fullOf({1, 2, 3}), "full taken");
  RowEstimator small = rowOf({1}, 4);
  EXPECT_FALSE(small.AddAll(rowOf({1}, 10)));
}

}  // namespace
}  // namespace morvia::hll
