// Leftmost-first search with RE2, linear in the text whatever the pattern.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace morvia::tagutil {

// The leftmost match of `re` in text (possibly empty); false when none.
inline bool FindMatch(const re2::RE2& re, std::string_view text, std::string_view& match) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &m, 1)) return false;
  match = std::string_view(m.data(), m.size());
  return true;
}

// The leftmost match, counted only when it is not empty.
inline std::string_view NonEmptyMatch(const re2::RE2* re, std::string_view text) {
  std::string_view m;
  if (!re || !FindMatch(*re, text, m)) return {};
  return m;
}

// Patterns joined with "|" and compiled; null when they do not compile,
// with the reason in *err.
inline std::shared_ptr<const re2::RE2> CompileJoined(const std::vector<std::string>& patterns, std::string* err) {
  std::string joined;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i) joined += '|';
    joined += patterns[i];
  }
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(joined, opts);
  if (!re->ok()) {
    if (err) *err = re->error();
    return nullptr;
  }
  return re;
}

}  // namespace morvia::tagutil
