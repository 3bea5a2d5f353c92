#include "util/tagutil/cmdline_redact.h"

#include <algorithm>
#include <array>

namespace morvia::tagutil {
namespace {

// Lower case without the separators people put between words.
std::string folded(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.' || c == ' ') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

bool flagLike(std::string_view arg) { return arg.size() > 1 && arg[0] == '-' && arg.find('=') == std::string_view::npos; }

// The password of every "scheme://user:password@" in arg.
void redactUrlCredentials(std::string& arg) {
  for (size_t from = 0;;) {
    const size_t scheme = arg.find("://", from);
    if (scheme == std::string::npos) return;
    const size_t start = scheme + 3;
    const size_t end = std::min(arg.find_first_of("/?# ", start), arg.size());
    const size_t at = arg.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= start && at < end) {
      const size_t colon = arg.find(':', start);
      if (colon != std::string::npos && colon < at) {
        arg.replace(colon + 1, at - colon - 1, kRedacted);
        from = colon + 1 + kRedacted.size() + 1;
        continue;
      }
    }
    from = start;
  }
}

}  // namespace

bool SecretName(std::string_view name) {
  const std::string n = folded(name);
  if (n.empty()) return false;
  if (n == "pass") return true;
  static constexpr std::array<std::string_view, 8> kWords = {"password", "passwd", "pwd",        "token",
                                                              "secret",   "apikey", "credential", "authorization"};
  for (std::string_view w : kWords) {
    if (n.find(w) != std::string::npos) return true;
  }
  return n.size() >= 3 && n.compare(n.size() - 3, 3, "key") == 0;  // key=, access_key=, private-key=
}

void RedactSecrets(std::vector<std::string>& args) {
  bool valueNext = false;
  for (std::string& arg : args) {
    if (valueNext) {
      valueNext = false;
      if (!arg.empty() && arg[0] != '-') {
        arg = kRedacted;
        continue;
      }
    }
    redactUrlCredentials(arg);
    const size_t eq = arg.find('=');
    const size_t colon = arg.find(':');
    if (eq != std::string::npos && eq > 0 && SecretName(std::string_view(arg).substr(0, eq))) {
      arg.replace(eq + 1, std::string::npos, kRedacted);
    } else if (colon != std::string::npos && colon > 0 && colon + 1 < arg.size() && arg[colon + 1] == ' ' &&
               SecretName(std::string_view(arg).substr(0, colon))) {
      arg.replace(colon + 2, std::string::npos, kRedacted);  // "Authorization: Bearer ..."
    } else if (flagLike(arg) && SecretName(arg)) {
      valueNext = true;
    }
  }
}

}  // namespace morvia::tagutil
