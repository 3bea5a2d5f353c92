#include "lib/util/hexa32/hexa32.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace morvia::hexa32 {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Hexa32, WritesKnownTexts) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {5, "5"},
      {9, "9"},
      {10, "xa"},
      {31, "xv"},
      {32, "x10"},
      {1234, "x16i"},
      {-1, "z1"},
      {-10, "za"},
      {kMin, "z8000000000000"},
      {kMax, "x7vvvvvvvvvvvv"},
  };
  for (auto [n, text] : cases) EXPECT_EQ(ToString32(n), text) << n;
}

TEST(Hexa32, ReadsTexts) {
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},
      {"x16i", 1234},
      {"x16I", 1234},  // digit letters count in either case
      {"X16I", 0},     // the prefix must be the lower-case "x"
      {"12", 12},
      {"-12", -12},
      {"+12", 12},
      {"+-12", 0},
      {"abc", 0},
      {"1.5", 0},
      {"9223372036854775808", 0},  // beyond 64 bits as decimal
      {"x", 0},
      {"z", 0},
      {"z1", -1},
      {"z8000000000000", kMin},
      {"x8000000000000", 0},  // 2^63 does not fit in 63 bits
      {"z8000000000001", 0},
      {"x7vvvvvvvvvvvv", kMax},
      {"xz", 35},   // letters past "v" still count 10..35
      {"x1-", 32},  // any other character counts 0
  };
  for (auto [text, n] : cases) EXPECT_EQ(ToLong32(text), n) << '"' << text << '"';
}

TEST(Hexa32, RoundTripsEveryMagnitude) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    const int64_t n = static_cast<int64_t>(rng()) >> (i % 64);
    ASSERT_EQ(ToLong32(ToString32(n)), n) << n;
  }
  for (int64_t n : {kMin, kMin + 1, kMax, int64_t{-9}, int64_t{10}}) EXPECT_EQ(ToLong32(ToString32(n)), n);
}

}  // namespace
}  // namespace morvia::hexa32
