/*
 * Turns properties text into key/value pairs in one forward pass. Run skips blank lines and
 * comments, then calls readKey, skipSeparator and readValue in that order, each starting where the
 * one before left pos_. Line ends are consumed through consumeEol, which keeps line_ right for
 * messages. A helper that fails stores its message in err_ and returns false, and error adds the
 * line.
 */
#include "lib/config/conffile/properties_reader.h"

#include <cstdint>
#include <optional>
#include <string>

namespace morvia::conffile {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool IsEol(char c) { return c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// cp must be at most 0x10FFFF and no surrogate, which unicode ensures. Each following byte carries
// six bits: 0xE9 gives C3 A9 (0xE9 >> 6 is 3, the low bits 0x29), and 0x20AC gives E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  result::Result<Properties> Run() {
    Properties props;
    while (true) {
      skipBlanks();
      if (atEnd()) break;
      char c = s_[pos_];
      if (IsEol(c)) {
        consumeEol();
        continue;
      }
      // Only the start of an entry is tested, so '#' inside a value is plain text. The line end is
      // left for the next round to count.
      if (c == '#' || c == '!') {
        while (!atEnd() && !IsEol(s_[pos_])) ++pos_;
        continue;
      }
      std::string key, value;
      if (!readKey(key) || !skipSeparator() || !readValue(value)) return error();
      props[std::move(key)] = std::move(value);
    }
    return props;
  }

 private:
  bool atEnd() const { return pos_ >= s_.size(); }

  void skipBlanks() {
    while (!atEnd() && IsBlank(s_[pos_])) ++pos_;
  }

  // One line end; a carriage return followed by a line feed counts once.
  void consumeEol() {
    if (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ++pos_;
    ++pos_;
    ++line_;
  }

  bool fail(const char* message) {
    err_ = message;
    return false;
  }

  result::Result<Properties> error() const {
    return result::Error{err_ + " at line " + std::to_string(line_)};
  }

  // At a backslash: a line continuation (true, the blanks that open the next
  // line skipped) or an escape to decode (false).
  bool continuation() {
    // Only a line end directly after the backslash continues the line; a blank in between makes it
    // an escape of that blank.
    if (pos_ + 1 < s_.size() && IsEol(s_[pos_ + 1])) {
      ++pos_;
      consumeEol();
      skipBlanks();
      return true;
    }
    return false;
  }

  // At a backslash that is not a continuation: appends what it stands for.
  bool escape(std::string& out) {
    if (pos_ + 1 >= s_.size()) return fail("premature EOF");
    char c = s_[pos_ + 1];
    // Both characters go at once, so of two backslashes before a line end the second starts no
    // continuation.
    pos_ += 2;
    switch (c) {
      case 't':
        out.push_back('\t');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'u':
        return unicode(out);
      // Any other character stands for itself, so "\:" or "\=" puts a separator into a key.
      default:
        out.push_back(c);
        return true;
    }
  }

  std::optional<uint32_t> hex4() {
    // pos_ never passes the end, so the subtraction cannot wrap.
    if (s_.size() - pos_ < 4) return std::nullopt;
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(s_[pos_ + i]);
      if (d < 0) return std::nullopt;
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return cp;
  }

  // After "\u". A surrogate pair written as two escapes is one code point; a
  // lone surrogate has no UTF-8 form and is refused.
  bool unicode(std::string& out) {
    auto cp = hex4();
    if (!cp) return fail("invalid unicode literal");
    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return fail("invalid unicode literal");
    // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
      if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
        return fail("invalid unicode literal");
      pos_ += 2;
      auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("invalid unicode literal");
      *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    AppendUtf8(out, *cp);
    return true;
  }

  bool readKey(std::string& key) {
    while (!atEnd()) {
      char c = s_[pos_];
      // The ending character stays unread: skipSeparator must see it, or readValue the line end
      // that makes the value empty.
      if (IsBlank(c) || c == ':' || c == '=' || IsEol(c)) return true;
      if (c == '\\') {
        if (continuation()) continue;
        if (!escape(key)) return false;
        continue;
      }
      key.push_back(c);
      ++pos_;
    }
    return true;
  }

  // Blanks, at most one ':' or '=', blanks again.
  bool skipSeparator() {
    skipFill();
    // In "a:=b" the second separator is left and the value is "=b"; "a b" needs none at all.
    if (!atEnd() && (s_[pos_] == ':' || s_[pos_] == '=')) {
      ++pos_;
      skipFill();
    }
    return true;
  }

  // Blanks and line continuations before a value.
  void skipFill() {
    while (true) {
      skipBlanks();
      // A backslash that opens an escape is left for readValue to decode.
      if (atEnd() || s_[pos_] != '\\' || !continuation()) return;
    }
  }

  // The rest of the line, trailing blanks included.
  bool readValue(std::string& value) {
    while (!atEnd()) {
      char c = s_[pos_];
      if (IsEol(c)) {
        consumeEol();
        return true;
      }
      if (c == '\\') {
        if (continuation()) continue;
        if (!escape(value)) return false;
        continue;
      }
      value.push_back(c);
      ++pos_;
    }
    // End of text closes the value as well, so the last line needs no line end.
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  std::string err_;
};

}  // namespace

result::Result<Properties> ReadProperties(std::string_view text) { return Reader(text).Run(); }

}  // namespace morvia::conffile
