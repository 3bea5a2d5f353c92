/*
 * Parses setting texts strictly: the whole text must fit the form, and nothing is trimmed except
 * by TrimSpace and in the pieces of SplitFields. The number parsers check signs themselves and
 * leave conversion and range to std::from_chars, which uses no locale.
 */
#include "lib/config/value_parse.h"

#include <charconv>
#include <system_error>

namespace morvia::config {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Digits are checked first, so the conversion can fail only on range: as int32_t, "2147483648"
// gives none and "-2147483648" is accepted. A sign alone gives none.
template <class Int>
std::optional<Int> ParseSignedDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so the most negative value stays in range.
  std::string text;
  text.reserve(s.size() + 1);
  // Only '-' is put back, because from_chars refuses a leading '+'.
  if (negative) text.push_back('-');
  text.append(s);
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int32_t> ParseInt32(std::string_view s) { return ParseSignedDecimal<int32_t>(s); }

std::optional<int64_t> ParseInt64(std::string_view s) { return ParseSignedDecimal<int64_t>(s); }

std::optional<float> ParseFloat32(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // from_chars would take the '-' left of "+-1", so a second sign is refused here.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Text left over, as in "1.5x", makes the whole value unusable.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::vector<std::string> SplitFields(std::string_view s, std::string_view delims) {
  std::vector<std::string> out;
  while (!s.empty()) {
    // Without delimiters the whole text is one piece. With "," the text "a, ,b" gives "a" and "b".
    size_t cut = delims.empty() ? std::string_view::npos : s.find_first_of(delims);
    std::string_view piece = TrimSpace(s.substr(0, cut));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    s.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace morvia::config
