/*
 * Pins down which texts the value parsers accept and how SplitFields cuts a list. The parsers take
 * the whole text or nothing: blanks, trailing characters and out-of-range numbers give nullopt,
 * never a partial or clamped value. Callers can therefore tell a bad text from a real zero or
 * false.
 */
#include "lib/config/value_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace morvia::config {
namespace {

// One optional sign and decimal digits are accepted, so "007" is 7 and not octal. Both 32-bit
// limits parse, and one step beyond either gives nullopt.
TEST(ValueParseTest, Int32) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"42.0", std::nullopt},
      {"0x2A", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1_000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt32(c.text), c.want) << "'" << c.text << "'";
}

TEST(ValueParseTest, Int64) {
  EXPECT_EQ(ParseInt64("2147483648"), 2147483648LL);
  EXPECT_EQ(ParseInt64("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(ParseInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt64("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseInt64("1e3"), std::nullopt);
}

// "1e99" is above the float maximum of about 3.4e38 and is refused, whereas the word "inf" is
// accepted as infinity.
TEST(ValueParseTest, Float32) {
  EXPECT_EQ(ParseFloat32("1.5"), 1.5f);
  EXPECT_EQ(ParseFloat32("+1.5"), 1.5f);
  EXPECT_EQ(ParseFloat32("-2"), -2.0f);
  EXPECT_EQ(ParseFloat32("1e3"), 1000.0f);
  EXPECT_TRUE(std::isinf(*ParseFloat32("inf")));
  for (const char* bad : {"", "+", "abc", "1.5x", " 1.5", "1e99", "+-1"}) {
    EXPECT_EQ(ParseFloat32(bad), std::nullopt) << bad;
  }
}

TEST(ValueParseTest, Bool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(f), false) << f;
  // Only the listed spellings count, so "TrUe" is refused despite its letters; nullopt differs
  // from false here.
  for (const char* x : {"", "yes", "no", "TrUe", " true", "2"}) EXPECT_EQ(ParseBool(x), std::nullopt) << x;
}

TEST(ValueParseTest, SplitFieldsTrimsAndDropsEmptyPieces) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitFields("a, b ,,c", ","), (V{"a", "b", "c"}));
  // Each character of the second argument is a separator by itself: ",;" cuts at a comma or a
  // semicolon, not at the two together.
  EXPECT_EQ(SplitFields(" a;b, c ", ",;"), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitFields("a, ,b", ","), (V{"a", "b"}));
  EXPECT_EQ(SplitFields("", ","), V{});
  EXPECT_EQ(SplitFields(" a b ", ""), V{"a b"});
}

}  // namespace
}  // namespace morvia::config
