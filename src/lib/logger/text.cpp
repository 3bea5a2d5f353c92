/*
 * Renders printf-style formats from typed arguments. VFormat copies plain text and parses each
 * conversion into a Spec; One then chooses by verb and argument kind, sending most numbers through
 * snprintf with a rebuilt format and everything else through Pad. Because the kind is checked
 * first, a wrong verb or argument count leaves a "%!" marker in the text instead of undefined
 * behaviour.
 */
#include "lib/logger/text.h"

#include <algorithm>
#include <cstdio>

namespace morvia::logger {
namespace {

struct Spec {
  std::string flags;  // any of "-+ #0"
  // -1 means not given, which differs from 0: "%.0f" asks for no decimals, "%f" for the C default.
  int width = -1;
  int precision = -1;
  char verb = 0;

  bool Left() const { return flags.find('-') != std::string::npos; }
};

// Width counts bytes, not characters, and the fill is blanks whatever the flags. For width 5, "ab"
// becomes "   ab", or "ab   " with "-".
void Pad(std::string& out, std::string_view text, const Spec& s) {
  size_t width = s.width > 0 ? static_cast<size_t>(s.width) : 0;
  if (text.size() >= width) {
    out += text;
  } else if (s.Left()) {
    out += text;
    out.append(width - text.size(), ' ');
  } else {
    out.append(width - text.size(), ' ');
    out += text;
  }
}

// printf spec for one numeric conversion: "%<flags><width>.<prec><length><verb>".
std::string CSpec(const Spec& s, const char* length, char verb) {
  // Flag "0", width 8, length "ll" and verb 'x' give "%08llx".
  std::string spec = "%" + s.flags;
  if (s.width >= 0) spec += std::to_string(s.width);
  if (s.precision >= 0) spec += "." + std::to_string(s.precision);
  spec += length;
  spec += verb;
  return spec;
}

// snprintf trusts the spec, so its length and verb must match N exactly; callers cast the value
// for that reason.
template <class N>
void AppendC(std::string& out, const std::string& spec, N value) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, spec.c_str(), value);
  if (n < 0) return;
  // snprintf returns the full length without the terminator, so up to 127 characters fit. For
  // "%200d" it returns 200, and the second try uses 201 bytes.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), spec.c_str(), value);
  big.resize(static_cast<size_t>(n));
  out += big;
}

// "%d" with the text "abc" gives "%!d(abc)", so the value is still readable in the log.
void BadVerb(std::string& out, char verb, const FormatArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += a.text;
  out += ')';
}

// Each continuation byte carries six bits: 0xE9 becomes 0xC3 0xA9. Values above 0x10FFFF have no
// encoding and are replaced.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += "\xEF\xBF\xBD";  // replacement character
  }
}

std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string q = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as negative and get escaped; UTF-8 text
  // passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          q += "\\x";
          q += kHex[c >> 4];
          q += kHex[c & 15];
        } else {
          q += static_cast<char>(c);
        }
    }
  }
  q += '"';
  return q;
}

std::string Binary(uint64_t v) {
  // The loop below yields no digits for zero.
  if (v == 0) return "0";
  std::string b;
  while (v != 0) {
    b.insert(b.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  }
  return b;
}

// Three paths: binary, which C formats did not traditionally offer, is built by hand; signed
// decimal goes to snprintf as it is; other negative numbers are printed as a magnitude with the
// sign put in front.
void Integer(std::string& out, const Spec& s, const FormatArg& a) {
  char verb = (s.verb == 'i' || s.verb == 'u') ? 'd' : s.verb;
  if (verb == 'b') {
    // Negating as unsigned is defined even for the smallest int64, where signed negation would
    // overflow. -5 gives "-101".
    std::string digits = a.kind == FormatArg::Kind::kInt && a.i < 0
                             ? "-" + Binary(0 - static_cast<uint64_t>(a.i))
                             : Binary(a.kind == FormatArg::Kind::kInt ? static_cast<uint64_t>(a.i) : a.u);
    Pad(out, digits, s);
  } else if (a.kind == FormatArg::Kind::kInt && verb == 'd') {
    AppendC(out, CSpec(s, "ll", verb), static_cast<long long>(a.i));
  } else if (a.kind == FormatArg::Kind::kInt && a.i < 0) {
    // Hex and octal of a negative number keep the sign, as in "-0x1f".
    std::string digits;
    // The inner spec leaves out the width, so the sign is added before padding: "%6x" of -31 gives
    // "   -1f".
    AppendC(digits, CSpec(Spec{s.flags, -1, s.precision, verb}, "ll", verb),
            0ULL - static_cast<unsigned long long>(a.i));
    Pad(out, "-" + digits, s);
  } else {
    unsigned long long v = a.kind == FormatArg::Kind::kInt ? static_cast<unsigned long long>(a.i) : a.u;
    // A 'd' that gets here belongs to an unsigned argument; 'u' keeps values above the signed
    // maximum from printing as negative.
    AppendC(out, CSpec(s, "ll", verb == 'd' ? 'u' : verb), v);
  }
}

// Each matching kind returns from its case; a break means verb and kind do not fit and leads to
// BadVerb at the end.
void One(std::string& out, const Spec& s, const FormatArg& a) {
  using K = FormatArg::Kind;
  const bool integer = a.kind == K::kInt || a.kind == K::kUint;
  switch (s.verb) {
    case 'v':
    case 'w':
      Pad(out, a.text, s);
      return;
    case 's':
      // Precision cuts after that many bytes: "%.3s" of "abcdef" gives "abc".
      if (s.precision >= 0 && static_cast<size_t>(s.precision) < a.text.size()) {
        Pad(out, std::string_view(a.text).substr(0, static_cast<size_t>(s.precision)), s);
      } else {
        Pad(out, a.text, s);
      }
      return;
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'b':
      if (integer) return Integer(out, s, a);
      break;
    case 'x':
    case 'X':
      if (integer) return Integer(out, s, a);
      // Text is dumped byte by byte, two digits each: "AZ" gives "415a" with 'x' and "415A" with
      // 'X'.
      if (a.kind == K::kText) {
        static const char* kDigits[] = {"0123456789abcdef", "0123456789ABCDEF"};
        const char* digits = kDigits[s.verb == 'X'];
        std::string hex;
        for (unsigned char c : a.text) {
          hex += digits[c >> 4];
          hex += digits[c & 15];
        }
        Pad(out, hex, s);
        return;
      }
      if (a.kind == K::kFloat) return AppendC(out, CSpec(s, "", s.verb == 'x' ? 'a' : 'A'), a.f);
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (a.kind == K::kFloat) return AppendC(out, CSpec(s, "", s.verb), a.f);
      // The cast is required because the C conversion reads a double; "%.1f" of 3 gives "3.0".
      if (a.kind == K::kInt) return AppendC(out, CSpec(s, "", s.verb), static_cast<double>(a.i));
      if (a.kind == K::kUint) return AppendC(out, CSpec(s, "", s.verb), static_cast<double>(a.u));
      break;
    case 'c':
      if (integer) {
        std::string c;
        // A negative number such as -1 becomes a huge unsigned value here and prints as the
        // replacement character.
        AppendUtf8(c, static_cast<uint32_t>(a.kind == K::kInt ? static_cast<uint64_t>(a.i) : a.u));
        Pad(out, c, s);
        return;
      }
      if (a.kind == K::kText && a.text.size() == 1) return Pad(out, a.text, s);
      break;
    case 'q':
      if (a.kind == K::kText) return Pad(out, Quote(a.text), s);
      if (integer) {
        std::string c;
        AppendUtf8(c, static_cast<uint32_t>(a.kind == K::kInt ? static_cast<uint64_t>(a.i) : a.u));
        return Pad(out, "'" + c + "'", s);
      }
      break;
    case 't':
      if (a.kind == K::kBool) return Pad(out, a.text, s);
      break;
    case 'p':
      if (a.kind == K::kPointer) return Pad(out, a.text, s);
      break;
    default:
      break;
  }
  BadVerb(out, s.verb, a);
}

// Advances i past the digits and gives 0 when there are none, so "%.f" means precision 0.
int ReadNumber(std::string_view f, size_t& i) {
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    n = std::min(n * 10 + (f[i] - '0'), 10000);  // absurd widths are capped, not overflowed
    ++i;
  }
  return n;
}

}  // namespace

// Formatted as a number because the output of "%p" differs between platforms; a null pointer gives
// "0x0".
void AppendPointer(std::string& out, const void* p) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "0x%llx",
                        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

// to_chars gives the shortest text that reads back as the same double, such as "0.1", independent
// of the locale. It writes no terminator, so r.ptr marks the end.
void AppendDouble(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

std::string VFormat(std::string_view f, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // Index of the next unused argument; "%%" and failed conversions without a verb do not consume
  // one.
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec s;
    while (i < f.size() && std::string_view("-+ #0").find(f[i]) != std::string_view::npos) s.flags += f[i++];
    // A leading zero was already taken as a flag, so "%05d" arrives here as flag "0" and width 5.
    if (i < f.size() && f[i] >= '0' && f[i] <= '9') s.width = ReadNumber(f, i);
    if (i < f.size() && f[i] == '.') {
      ++i;
      s.precision = ReadNumber(f, i);
    }
    // C length modifiers mean nothing here; skip them so "%lld" still works.
    while (i < f.size() && std::string_view("hlLjz").find(f[i]) != std::string_view::npos) ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    // Formatting goes on after a missing argument: "%d %d" with only 1 gives "1 %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    One(out, s, args[next++]);
  }
  // Surplus arguments are shown rather than dropped: "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].text;
    }
    out += ')';
  }
  return out;
}

}  // namespace morvia::logger
