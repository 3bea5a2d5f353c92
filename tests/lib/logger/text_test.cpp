/*
 * Checks the two text builders: Sprint, which joins the text forms of its arguments with blanks,
 * and Sprintf, which fills a format and marks mistakes in its output instead of failing.
 */
#include "lib/logger/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace morvia::logger {
namespace {

struct Named {
  std::string ToString() const { return "named"; }
};

// Has no ToString, so it is printed as its underlying number.
enum class Code { kSeven = 7 };

TEST(TextTest, SprintJoinsTextFormsWithSingleBlanks) {
  // A null C string must come out as the nil marker and not be read.
  const char* none = nullptr;
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint("Worker Start"), "Worker Start");
  EXPECT_EQ(Sprint("a", 1, -2L, 3u, true, 2.5, 'c', std::string("s"), std::string_view("v"), none),
            "a 1 -2 3 true 2.5 c s v <nil>");
  EXPECT_EQ(
      Sprint(Named{}, Code::kSeven, std::runtime_error("boom"), std::optional<int>(), std::optional<int>(4)),
      "named 7 boom <nil> 4");
  EXPECT_EQ(Sprint(std::make_error_code(std::errc::permission_denied)), "Permission denied");
  // An empty argument still gets its separator, so the result starts with a blank.
  EXPECT_EQ(Sprint("", "x"), " x");
}

struct FormatCase {
  std::string got;
  const char* want;
};

TEST(TextTest, SprintfVerbs) {
  // Negative hex is a sign plus the magnitude, so -31 gives -1f. Unknown verbs, wrong types and
  // missing or surplus arguments leave a marker in the text, with the value if there is one. An
  // excessive width is cut to 10000 characters.
  const FormatCase cases[] = {
      {Sprintf("plain"), "plain"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v %v %v", 1, "two", 3.5, false), "1 two 3.5 false"},
      {Sprintf("%w", std::runtime_error("wrapped")), "wrapped"},
      {Sprintf("%s=%d", "port", 6600), "port=6600"},
      {Sprintf("[%5d][%-5d][%05d]", 42, 42, 42), "[   42][42   ][00042]"},
      {Sprintf("[%6s][%-6s][%.3s]", "ab", "ab", "abcdef"), "[    ab][ab    ][abc]"},
      {Sprintf("%x %X %o %b", 255, 255, 8, 5), "ff FF 10 101"},
      {Sprintf("%#x %x", 255, -31), "0xff -1f"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%.2f %e %g", 3.14159, 1500.0, 0.5), "3.14 1.500000e+03 0.5"},
      {Sprintf("%.1f", 7), "7.0"},
      {Sprintf("%q %q", "a\"b\n", 65), "\"a\\\"b\\n\" 'A'"},
      {Sprintf("%t %c %c", true, 0x41, 0xE9), "true A \xC3\xA9"},
      {Sprintf("%d", static_cast<uint64_t>(18446744073709551615ull)), "18446744073709551615"},
      {Sprintf("%lld %lu", 5LL, 6UL), "5 6"},
      // A wrong format keeps the values and the process going.
      {Sprintf("%d", "text"), "%!d(text)"},
      {Sprintf("%d %s"), "%!d(MISSING) %!s(MISSING)"},
      {Sprintf("%d", 1, 2, "x"), "1%!(EXTRA 2, x)"},
      {Sprintf("%y", 1), "%!y(1)"},
      {Sprintf("end %", 1), "end %!(NOVERB)%!(EXTRA 1)"},
      {Sprintf("%999999999999d", 1).size() == 10000 ? std::string("capped") : std::string("not capped"),
       "capped"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all wrong cases.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace morvia::logger
