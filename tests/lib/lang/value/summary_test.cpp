#include <gtest/gtest.h>

#include <limits>

#include "lib/lang/value/double_summary.h"
#include "lib/lang/value/long_summary.h"

namespace morvia::value {
namespace {

TEST(test_lib_lang_value_summary, AddFoldsCountSumMinMax) {
  LongSummary a;
  LongSummary b;
  b.Sum = 30, b.Count = 3, b.Min = 5, b.Max = 20;
  a.Add(&b);
  // A new summary starts at zero, so the first Add compares against 0.
  EXPECT_EQ(a.Sum, 30);
  EXPECT_EQ(a.Count, 3);
  EXPECT_EQ(a.Min, 0);
  EXPECT_EQ(a.Max, 20);
  LongSummary neg;
  neg.Sum = -4, neg.Count = 1, neg.Min = -4, neg.Max = -4;
  a.Add(&neg);
  EXPECT_EQ(a.Min, -4);
  EXPECT_EQ(a.LongAvg(), 26 / 4);
  EXPECT_DOUBLE_EQ(a.DoubleAvg(), 26.0 / 4);

  LongSummary empty;
  empty.Sum = 100, empty.Min = -100;  // count 0: ignored
  a.Add(&empty);
  a.Add(nullptr);
  EXPECT_EQ(a.Sum, 26);
  a.AddCount();
  EXPECT_EQ(a.GetCount(), 5);
}

TEST(test_lib_lang_value_summary, MixedKindsAndExtremes) {
  DoubleSummary d;
  LongSummary l;
  l.Sum = 7, l.Count = 2, l.Min = 1, l.Max = 6;
  d.Add(&l);
  EXPECT_DOUBLE_EQ(d.Sum, 7);
  EXPECT_DOUBLE_EQ(d.Max, 6);
  EXPECT_EQ(d.LongAvg(), 3);
  EXPECT_DOUBLE_EQ(d.DoubleAvg(), 3.5);

  DoubleSummary huge;
  huge.Sum = 1e300, huge.Count = 1, huge.Min = -1e300, huge.Max = 1e300;
  LongSummary into;
  into.Add(&huge);  // no undefined conversion: clamps to the 64-bit range
  EXPECT_EQ(into.Min, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(into.Max, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(huge.LongSum(), std::numeric_limits<int64_t>::max());

  LongSummary wrap;
  wrap.Sum = std::numeric_limits<int64_t>::min(), wrap.Count = -1;
  EXPECT_EQ(wrap.LongAvg(), std::numeric_limits<int64_t>::min());
  LongSummary none;
  EXPECT_EQ(none.LongAvg(), 0);
  EXPECT_EQ(DoubleSummary().DoubleAvg(), 0);

  // Exact 64-bit extremes survive a fold even though they are compared as doubles.
  LongSummary big;
  big.Sum = 1, big.Count = 1, big.Min = -1, big.Max = (1LL << 53) + 1;
  LongSummary acc;
  acc.Add(&big);
  EXPECT_EQ(acc.Max, (1LL << 53) + 1);
}

}  // namespace
}  // namespace morvia::value
