/*
 * Turns 64-bit integers into compact prefixed text and back. The first character selects the path
 * both ways: "x" and "z" lead to base 32, while an unprefixed text, such as a single digit from
 * ToString32, goes through the decimal parser.
 */
#include "lib/util/hexa32/hexa32.h"

#include <charconv>
#include <limits>

namespace morvia::hexa32 {
namespace {

constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kMinText = "z8000000000000";
constexpr uint64_t kMax63 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

std::string base32(uint64_t v) {
  char buf[16];
  size_t i = sizeof buf;
  // Digits fill the buffer from its end, lowest five bits first: 33 gives "11".
  do {
    buf[--i] = kDigits[v & 31];
    v >>= 5;
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

// Letters count 10..35 in either case even though only 0..31 are written;
// anything else counts 0. A value beyond 63 bits gives 0.
int64_t parseBase32(std::string_view s) {
  uint64_t v = 0;
  for (char c : s) {
    uint64_t d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    }
    // Tested before multiplying, so v * 32 + d cannot exceed 63 bits or wrap.
    if (v > (kMax63 - d) / 32) return 0;
    v = v * 32 + d;
  }
  return static_cast<int64_t>(v);
}

int64_t parseDecimal(std::string_view s) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // from_chars takes a minus itself, so without this check "+-5" would read as -5.
  if (s.empty() || (plus && s.front() == '-')) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::string ToString32(int64_t n) {
  if (n >= 0 && n <= 9) return std::string(1, static_cast<char>('0' + n));
  if (n == std::numeric_limits<int64_t>::min()) return std::string(kMinText);
  if (n < 0) return "z" + base32(static_cast<uint64_t>(-n));
  return "x" + base32(static_cast<uint64_t>(n));
}

int64_t ToLong32(std::string_view text) {
  if (text.empty()) return 0;
  if (text.front() == 'x') return parseBase32(text.substr(1));
  if (text.front() == 'z') {
    // The magnitude 2^63 exceeds parseBase32's limit and would come back as 0.
    if (text == kMinText) return std::numeric_limits<int64_t>::min();
    return -parseBase32(text.substr(1));
  }
  return parseDecimal(text);
}

}  // namespace morvia::hexa32
