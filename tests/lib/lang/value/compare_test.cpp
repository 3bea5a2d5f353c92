/*
 * Fixes the exact results of CompareTo and Equals across the value classes. Small builders make
 * the operands, and two tables run them through one call each. CompareTo has no uniform sign rule:
 * the direction depends on the value class, and some results are differences rather than -1, 0 or
 * 1. Code that sorts values depends on these numbers, so the tables compare them exactly.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lib/lang/value/array_value.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/bool_value.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/double_summary.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/int_map_value.h"
#include "lib/lang/value/ip4_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/long_summary.h"
#include "lib/lang/value/map_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_value.h"

namespace morvia::value {
namespace {

ValuePtr dec(int64_t v) { return std::make_shared<DecimalValue>(v); }
ValuePtr text(std::string v) { return std::make_shared<TextValue>(std::move(v)); }
ValuePtr blob(io::Bytes v) { return std::make_shared<BlobValue>(std::move(v)); }
// Returns the base pointer so that lists can be nested and placed directly in the case tables.
ValuePtr list(std::initializer_list<ValuePtr> vs) {
  auto l = std::make_shared<ListValue>();
  for (const auto& v : vs) l->Add(v);
  return l;
}
// Entries are put in the order given, which lets a case build the same map in two orders.
ValuePtr map(std::initializer_list<std::pair<std::string, ValuePtr>> vs) {
  auto m = std::make_shared<MapValue>();
  for (const auto& [k, v] : vs) m->Put(k, v);
  return m;
}
// Min and Max keep their defaults, as these cases vary just the sum and the count.
ValuePtr lsum(int64_t sum, int32_t count) {
  auto s = std::make_shared<LongSummary>();
  s->Sum = sum;
  s->Count = count;
  return s;
}

TEST(test_lib_lang_value_compare, Table) {
  struct Case {
    const char* what;
    // The method is called on own, which must not be null; other may be, and then reaches
    // CompareTo as a null pointer.
    ValuePtr own, other;
    int want;
  };
  // Operands of different kinds give the difference of their type codes as an unsigned byte:
  // decimal 20 minus text 50 is -30, which becomes 226. A null value against a decimal is an
  // exception and gives 1. Numbers and texts are reversed, so the smaller one returns 1, while
  // bools, blobs, arrays and addresses return 1 for the larger. Summaries mix both: a smaller sum
  // gives 1, but with equal sums a smaller count gives -1. Blobs with a common prefix, and lists
  // of different size, return the difference in length: 1 against 3 is -2.
  const Case cases[] = {
      {"scalar vs absent", dec(1), nullptr, 1},
      {"blob vs absent", blob({}), nullptr, 1},
      {"null vs absent", NullValue::Instance(), nullptr, 1},
      {"list vs absent", list({}), nullptr, 0},
      {"map vs absent", map({}), nullptr, 0},
      {"int map vs absent", std::make_shared<IntMapValue>(), nullptr, 0},
      {"decimal vs text wraps to a byte", dec(1), text("a"), 226},
      {"text vs decimal", text("a"), dec(1), 30},
      {"decimal vs null", dec(1), NullValue::Instance(), 20},
      {"null vs null", NullValue::Instance(), NullValue::Instance(), 0},
      {"null vs decimal", NullValue::Instance(), dec(1), 1},
      {"smaller number sorts first", dec(1), dec(2), 1},
      {"larger number", dec(2), dec(1), -1},
      {"equal numbers", dec(5), dec(5), 0},
      {"doubles", std::make_shared<DoubleValue>(0.5), std::make_shared<DoubleValue>(1.5), 1},
      {"smaller text", text("a"), text("b"), 1},
      {"texts byte-wise", text("\xC3"), text("z"), -1},
      {"true vs false", std::make_shared<BoolValue>(true), std::make_shared<BoolValue>(false), 1},
      {"false vs true", std::make_shared<BoolValue>(false), std::make_shared<BoolValue>(true), -1},
      {"summary equal", lsum(5, 2), lsum(5, 2), 0},
      {"summary same sum other count", lsum(5, 2), lsum(5, 3), -1},
      {"summary smaller sum", lsum(4, 2), lsum(5, 2), 1},
      {"blob element smaller", blob({1, 2}), blob({1, 3}), -1},
      {"blob element larger", blob({1, 0xFF}), blob({1, 3}), 1},
      {"blob prefix", blob({1}), blob({1, 2, 3}), -2},
      {"int arrays", std::make_shared<IntArray>(std::vector<int32_t>{-1}),
       std::make_shared<IntArray>(std::vector<int32_t>{1}), -1},
      {"text arrays", std::make_shared<TextArray>(std::vector<std::string>{"b", "x"}),
       std::make_shared<TextArray>(std::vector<std::string>{"b"}), 1},
      {"ip4", std::make_shared<IP4Value>(std::array<uint8_t, 4>{10, 0, 0, 2}),
       std::make_shared<IP4Value>(std::array<uint8_t, 4>{10, 0, 0, 1}), 1},
      {"list sizes", list({dec(1)}), list({dec(1), dec(2), dec(3)}), -2},
      {"list first differing element", list({dec(1), dec(1)}), list({dec(1), dec(9)}), 1},
      {"list equal", list({text("a")}), list({text("a")}), 0},
      {"map sizes", map({{"a", dec(1)}, {"b", dec(1)}}), map({{"a", dec(1)}}), 1},
      {"map by key, not order", map({{"a", dec(1)}, {"b", dec(2)}}), map({{"b", dec(2)}, {"a", dec(1)}}), 0},
      {"map value decides", map({{"a", dec(3)}}), map({{"a", dec(1)}}), -1},
  };
  // The full value is compared, not its sign, so a change from -2 to -1 fails too.
  for (const auto& c : cases) EXPECT_EQ(c.own->CompareTo(c.other.get()), c.want) << c.what;
}

TEST(test_lib_lang_value_compare, Equality) {
  struct Case {
    const char* what;
    ValuePtr a, b;
    bool want;
  };
  // Equality needs the same class first, then the same content; nested lists are compared through
  // all their levels.
  const Case cases[] = {
      {"absent", dec(1), nullptr, false},
      {"same number", dec(1), dec(1), true},
      {"other class same number", dec(1), std::make_shared<LongSummary>(), false},
      {"texts", text("a"), text("a"), true},
      {"blobs of other length", blob({1}), blob({1, 0}), false},
      {"summaries by sum and count", lsum(3, 1), lsum(3, 1), true},
      {"summaries differing count", lsum(3, 1), lsum(3, 2), false},
      {"null only equals null", NullValue::Instance(), dec(0), false},
      {"nulls", NullValue::Instance(), NullValue::Instance(), true},
      {"nested lists", list({list({text("x")})}), list({list({text("x")})}), true},
      {"maps", map({{"k", dec(1)}}), map({{"k", dec(2)}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a->Equals(c.b.get()), c.want) << c.what;
  auto s = std::make_shared<DoubleSummary>();
  // Min differs on purpose: equality of summaries looks at sum and count, so 9 and -9 don't
  // matter.
  s->Sum = 1, s->Count = 1, s->Min = 9;
  auto t = std::make_shared<DoubleSummary>();
  t->Sum = 1, t->Count = 1, t->Min = -9;
  EXPECT_TRUE(s->Equals(t.get()));
  // NaN is unequal to itself under IEEE rules, and the value class keeps that. Both temporaries
  // live until the end of the full expression, so the raw pointer stays valid during the call.
  EXPECT_FALSE(std::make_shared<DoubleValue>(NAN)->Equals(std::make_shared<DoubleValue>(NAN).get()));
}

}  // namespace
}  // namespace morvia::value
