/*
 * Checks ReadProperties against two tables, one of texts that must parse and one of texts that
 * must fail. Each row is parsed by a fresh call, so rows share no state and their order carries no
 * meaning. A successful result is compared with the whole expected map, which also catches extra
 * keys, while a failed one is judged by its exact message, line number included.
 */
#include "lib/config/conffile/properties_reader.h"

#include <gtest/gtest.h>

namespace morvia::conffile {
namespace {

// The input is a std::string and not a C string so that a row can hold a NUL byte: the row for it
// passes the length 5 explicitly, as the text would otherwise end after "a=x".
struct Case {
  const char* name;
  std::string text;
  Properties want;
};

TEST(PropertiesReaderTest, Syntax) {
  // The separator is optional blanks with at most one '=' or ':' among them, so "a :=1" uses up
  // the colon and leaves "=1". Backslashes pair off before a line end is considered: "x\\\\"
  // before a line feed is one literal backslash and the line ends there, while a single backslash
  // joins the next line and drops its leading blanks. The surrogate pair D83D DE00 combines to
  // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, hence four UTF-8 bytes.
  const Case cases[] = {
      {"equals", "a=1", {{"a", "1"}}},
      {"colon and blank", "a: 1", {{"a", "1"}}},
      {"blank only", "a 1", {{"a", "1"}}},
      {"blanks around", "a = 1", {{"a", "1"}}},
      {"only one separator", "a==1", {{"a", "=1"}}},
      {"colon then equals", "a :=1", {{"a", "=1"}}},
      {"key alone", "a", {{"a", ""}}},
      {"key alone with blanks", "a  \t", {{"a", ""}}},
      {"leading blanks", " \t\f a=1", {{"a", "1"}}},
      {"comments", "# c\n! c2\n  \t# c3\na=1", {{"a", "1"}}},
      {"hash in value", "a=1 # not a comment", {{"a", "1 # not a comment"}}},
      {"trailing blanks kept", "a=1  \t", {{"a", "1  \t"}}},
      {"blank lines", "\n\n \t \n\r\n", {}},
      {"line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"carriage return", "a=1\rb=2", {{"a", "1"}, {"b", "2"}}},
      {"crlf", "a=1\r\nb=2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"continuation", "a=1\\\n   2\\\n\t3", {{"a", "123"}}},
      {"continuation crlf", "a=1\\\r\n  2\r\nb=3", {{"a", "12"}, {"b", "3"}}},
      {"continuation cr", "a=1\\\r  2", {{"a", "12"}}},
      {"continuation keeps hash", "a=1\\\n  #2", {{"a", "1#2"}}},
      {"continuation before value", "a = \\\n   v", {{"a", "v"}}},
      {"continuation at end", "a=1\\\n", {{"a", "1"}}},
      {"escaped backslash ends the line", "a=x\\\\\nb=1", {{"a", "x\\"}, {"b", "1"}}},
      {"continued key", "ke\\\n  y=1", {{"key", "1"}}},
      {"comment not continued", "# c \\\na=1", {{"a", "1"}}},
      {"escaped key chars", "a\\ b\\:c\\=d=1", {{"a b:c=d", "1"}}},
      {"control escapes", "a=\\t\\n\\r\\f", {{"a", "\t\n\r\f"}}},
      {"other escapes", "a=\\#\\!\\\\\\x\\ \\=", {{"a", "#!\\x ="}}},
      {"unicode", "a=\\u0041\\u00e9\\u20AC", {{"a", "A\xC3\xA9\xE2\x82\xAC"}}},
      {"unicode in key", "\\u006by=v", {{"ky", "v"}}},
      {"surrogate pair", "a=\\uD83D\\uDE00", {{"a", "\xF0\x9F\x98\x80"}}},
      {"utf8 passes", "caf\xC3\xA9=\xE2\x82\xAC", {{"caf\xC3\xA9", "\xE2\x82\xAC"}}},
      {"last occurrence wins", "a=1\nb=x\na=2", {{"a", "2"}, {"b", "x"}}},
      {"references kept", "a=${b}", {{"a", "${b}"}}},
      {"empty key", "=v", {{"", "v"}}},
      {"nul byte kept", std::string("a=x\0y", 5), {{"a", std::string("x\0y", 3)}}},
  };
  for (const auto& c : cases) {
    auto got = ReadProperties(c.text);
    // Leaves the test on the first failed parse, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(PropertiesReaderTest, Errors) {
  struct Bad {
    const char* text;
    const char* message;
  } cases[] = {
      {"a=1\\", "premature EOF at line 1"},
      {"a\\", "premature EOF at line 1"},
      {"a=1\nb=2\\", "premature EOF at line 2"},
      {"a=\\u12", "invalid unicode literal at line 1"},
      {"a=\\u", "invalid unicode literal at line 1"},
      {"a=\\u12g4", "invalid unicode literal at line 1"},
      {"a=\\u004\nb=1", "invalid unicode literal at line 1"},
      {"a=1\r\nb=\\uZZZZ", "invalid unicode literal at line 2"},
      {"a=\\uDE00", "invalid unicode literal at line 1"},
      {"a=\\uD83Dx", "invalid unicode literal at line 1"},
      {"a=\\uD83D\\u0041", "invalid unicode literal at line 1"},
      {"\\u12=v", "invalid unicode literal at line 1"},
  };
  for (const auto& c : cases) {
    auto got = ReadProperties(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace morvia::conffile
