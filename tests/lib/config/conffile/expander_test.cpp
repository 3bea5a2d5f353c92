/*
 * Runs small property texts through the parser and the expander and compares the resulting values
 * or the exact error message. Parse looks names up in the real process environment, so the tests
 * set variables there with EnvGuard. Chain builds the nested input for the depth limit.
 */
#include "lib/config/conffile/expander.h"

#include <gtest/gtest.h>

#include "lib/config/conffile/default_file_parser.h"
#include "test_support.h"

namespace morvia::conffile {
namespace {

using testing::EnvGuard;

result::Result<Properties> Parse(const std::string& text) { return DefaultFileParser(text, SystemEnv); }

TEST(ExpanderTest, KeysThenEnvironmentAndEmptyValuesDropped) {
  EnvGuard env("MV_TEST_REF", "fromenv");
  // A key of the file wins over a variable of the same name; otherwise x would come out as
  // shadowed-by-file/fromenv.
  EnvGuard shadowed("y", "shadowed-by-file");
  EnvGuard unset("MV_TEST_UNSET", std::nullopt);
  auto got = Parse(
      "x=${y}/${MV_TEST_REF}\n"
      "y=${z}-${z}\n"
      "z=zz\n"
      "gone=${MV_TEST_UNSET}\n"
      "empty=\n"
      "viaempty=${empty}\n"
      "blank=   \n"  // the blanks after "=" belong to the separator
      "dollar=$y $ {y} }\n"
      "emptyref=a${empty}b\n");
  ASSERT_TRUE(got.ok()) << got.error().message;
  Properties want = {
      {"x", "zz-zz/fromenv"}, {"y", "zz-zz"}, {"z", "zz"}, {"dollar", "$y $ {y} }"}, {"emptyref", "ab"}};
  // Comparing whole maps proves that gone, empty, viaempty and blank are absent, not just empty.
  EXPECT_EQ(*got, want);
}

// In the third row only b and c form the loop, yet a is listed as well because it leads into it.
TEST(ExpanderTest, Errors) {
  struct Bad {
    const char* text;
    const char* message;
  } cases[] = {
      {"a=${b}\nb=${a}", "circular reference in:\na=${b}\nb=${a}"},
      {"a=x${a}", "circular reference in:\na=x${a}"},
      {"a=${b}\nb=${c}\nc=${b}", "circular reference in:\na=${b}\nb=${c}\nc=${b}"},
      {"a=${b", "malformed expression"},
      {"a=${b}${", "malformed expression"},
      {"a=ok\nb=${a}${z", "malformed expression"},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

// A chain of `refs` nested references; `reverse` names the keys so that the
// innermost ones are expanded first and reached again from outside.
std::string Chain(int refs, bool reverse) {
  // Zero padding keeps the names in numeric order when sorted. Chain(2, true) gives k002=${k001},
  // k001=${k000}, k000=end.
  auto name = [&](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "k%03d", reverse ? refs - i : i);
    return std::string(buf);
  };
  std::string text;
  for (int i = 0; i < refs; ++i) text += name(i) + "=${" + name(i + 1) + "}\n";
  text += name(refs) + "=end\n";
  return text;
}

TEST(ExpanderTest, SixtyFourNestedReferencesAndNoMore) {
  for (bool reverse : {false, true}) {
    auto ok = Parse(Chain(64, reverse));
    ASSERT_TRUE(ok.ok()) << reverse << ": " << ok.error().message;
    EXPECT_EQ(ok->at("k000"), "end");
    EXPECT_EQ(ok->at("k064"), "end");

    // With the names reversed, each inner key is already expanded when the next one asks for it,
    // so the limit must count the depth behind a stored result and not just the calls in progress.
    auto deep = Parse(Chain(65, reverse));
    ASSERT_FALSE(deep.ok()) << reverse;
    EXPECT_EQ(deep.error().message, "expansion too deep");
  }
}

TEST(ExpanderTest, SharedReferencesStayCheap) {
  // Each level doubles the text; expanding each key once keeps this linear
  // in the output instead of exponential in the levels.
  std::string text;
  for (int i = 0; i < 16; ++i)
    text += "l" + std::to_string(i) + "=${l" + std::to_string(i + 1) + "}${l" + std::to_string(i + 1) + "}\n";
  text += "l16=x\n";
  auto got = Parse(text);
  ASSERT_TRUE(got.ok());
  // l16 is one character and sixteen levels each double it: 2^16 = 65536.
  EXPECT_EQ(got->at("l0").size(), 65536u);
}

TEST(ExpanderTest, TextFromEnvironmentOnly) {
  EnvGuard env("MV_TEST_DIR", "/etc/morvia");
  auto got = ExpandText("${MV_TEST_DIR}/conf/${MV_TEST_UNSET_2}x", SystemEnv);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/etc/morvia/conf/x");
  auto bad = ExpandText("${MV_TEST_DIR", SystemEnv);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "malformed expression");
}

}  // namespace
}  // namespace morvia::conffile
