/*
 * Checks how object names are built from patterns with placeholders, and how a parameter is hashed
 * into base-32 text. SetIp feeds the same parameter store as Set, under the keys ip0, ip1 and so
 * on, which MakeOname then looks up.
 */
#include "lib/util/oidutil/name_params.h"

#include <gtest/gtest.h>

#include "lib/util/hexa32/hexa32.h"

namespace morvia::oidutil {
namespace {

TEST(MakeOname, ReplacesKnownNonEmptyPlaceholders) {
  NameParams p;
  p.SetIp("10.1.2.3");
  p.Set("hostname", "web-1");
  p.Set("type", "");
  struct Case {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"{type}-{ip2}-{ip3}-{process}", "{type}-2-3-{process}"},  // empty and unknown stay
      {"{hostname}", "web-1"},
      {"{ip0}.{ip0}", "10.10"},  // every occurrence
      {"plain-name", "plain-name"},
      {"", ""},
      {"{ip1", "{ip1"},  // unclosed
      {"}{ip1}{", "}1{"},
      {"{a{ip1}", "{a1"},  // the placeholder is the innermost pair
      {"{}", "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.MakeOname(c.pattern), c.want) << c.pattern;
}

TEST(MakeOname, ReplacedValuesAreNotExpandedAgain) {
  NameParams p;
  // The value looks like a placeholder that is itself set to 9. It must come out as written, so
  // substitution is a single pass over the pattern.
  p.Set("hostname", "{ip0}");
  p.SetIp("9.9.9.9");
  EXPECT_EQ(p.MakeOname("{hostname}-{ip0}"), "{ip0}-9");
}

TEST(NameParams, SetIpTakesAsManyPartsAsThereAre) {
  NameParams p;
  // With no dot to split at, the whole address becomes ip0, and a part that is absent reads as an
  // empty string.
  p.SetIp("fe80::1");
  EXPECT_EQ(p.Get("ip0"), "fe80::1");
  EXPECT_EQ(p.Get("ip1"), "");
  p.SetIp("1.2");
  EXPECT_EQ(p.Get("ip0"), "1");
  EXPECT_EQ(p.Get("ip1"), "2");
}

TEST(HashParam, CrcOfTrimmedValueOrFallbackAsBase32) {
  EXPECT_EQ(Crc32("123456789"), static_cast<int32_t>(0xCBF43926));
  EXPECT_EQ(Crc32(""), 0);
  EXPECT_EQ(HashParam("  abc \n", "none"), hexa32::ToString32(Crc32("abc")));
  // Trimming comes before the emptiness test, so blanks alone also select the fallback.
  EXPECT_EQ(HashParam(" \t", "none"), hexa32::ToString32(Crc32("none")));
  EXPECT_EQ(HashParam("", "noneIP"), hexa32::ToString32(Crc32("noneIP")));
  // CRC-32 of "none" has the high bit set: a negative number, "z" text.
  EXPECT_EQ(HashParam("", "none").front(), Crc32("none") < 0 ? 'z' : 'x');
}

}  // namespace
}  // namespace morvia::oidutil
