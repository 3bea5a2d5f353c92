/*
 * Turns YAML rule text into a TagConfig and back, and derives the digests that identify a rule
 * file, a rule set and a single application rule. Parsing loads the whole document, walks its
 * known keys through one Reader that holds the size budget and the first error, and ends with
 * CheckUtf8. Emitting does not run that check itself. Both digests of parsed rules first render a
 * text and then hash it with MD5Hex, so the exact rendering is part of their contract: a changed
 * separator, escape or field order changes the digest.
 */
#include "util/tagutil/tag_config.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace morvia::tagutil {

using result::Error;
using result::Result;

namespace {

// A few aliases can make a small document stand for an enormous rule set.
constexpr std::size_t kMaxItems = 100'000;

// One Reader serves a whole parse, so the item budget spans all parts of the document. Its methods
// return false on failure, and callers stop there and pass the false up.
struct Reader {
  std::size_t items = 0;
  std::string err;

  bool fail(std::string what) {
    // The first message is kept, since it names the place nearest the cause.
    if (err.empty()) err = std::move(what);
    return false;
  }
  // Counts first and compares afterwards: item 100,000 still passes, item 100,001 fails.
  bool count() { return ++items <= kMaxItems || fail("rule set too large"); }

  bool text(const YAML::Node& n, std::string& out, const std::string& where) {
    // A null is an empty text, yet it is counted, so a list of nulls repeated through aliases uses
    // up the budget too.
    if (!n || n.IsNull()) {
      out.clear();
      return count();
    }
    if (!n.IsScalar()) return fail(where + ": expected a text");
    // The scalar's text is taken without conversion: a port written 0080 stays "0080".
    out = n.Scalar();
    return count();
  }
  bool list(const YAML::Node& n, std::vector<std::string>& out, const std::string& where) {
    out.clear();
    if (!n || n.IsNull()) return true;
    if (!n.IsSequence()) return fail(where + ": expected a list");
    for (const auto& e : n) {
      // A null element is kept as an empty text: [a, ~] gives two entries, "a" and "".
      std::string s;
      if (!text(e, s, where)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }
  // Reads a mapping whose values are handled by the callback, which gets a fresh value and the
  // path so far extended by the key. Nested calls thus build error places such as
  // "untagOption.10.0.0.1.8080".
  template <class T, class F>
  bool map(const YAML::Node& n, std::map<std::string, T>& out, const std::string& where, F&& value) {
    out.clear();
    if (!n || n.IsNull()) return true;
    if (!n.IsMap()) return fail(where + ": expected a mapping");
    for (const auto& kv : n) {
      std::string key;
      if (!text(kv.first, key, where + " key")) return false;
      T v{};
      if (!value(kv.second, v, where + "." + key)) return false;
      // Keys are compared as text, so 80 and "80" are the same key; the later value replaces the
      // earlier one and is not merged with it.
      out[key] = std::move(v);
    }
    return true;
  }
  bool appKey(const YAML::Node& n, AppNameKey& k, const std::string& where) {
    // A null rule leaves all fields empty. It is counted here because no call to text() will do
    // so.
    if (!n || n.IsNull()) return count();
    if (!n.IsMap()) return fail(where + ": expected a mapping");
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      // Picks the member a YAML key fills; an unknown key gives null and is skipped. These names
      // must match the ones EmitTagConfig writes, or a field would be lost on the way back.
      std::string* field = key == "process_tag"    ? &k.ProcessTag
                           : key == "process_type" ? &k.ProcessType
                           : key == "host_tag"     ? &k.HostName
                           : key == "ip"           ? &k.IP
                           : key == "port"         ? &k.Port
                                                   : nullptr;
      if (field && !text(kv.second, *field, where + "." + key)) return false;
    }
    return true;
  }
};

void emitList(YAML::Emitter& out, const std::vector<std::string>& v) {
  out << YAML::BeginSeq;
  for (const auto& s : v) out << s;
  out << YAML::EndSeq;
}

// Writes the length before the text, which keeps neighbours apart: "ab","c" becomes 2:ab1:c while
// "a","bc" becomes 1:a2:bc.
void add(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

// Decodes one UTF-8 character; 0 bytes when it is not one.
int decodeUtf8(std::string_view s, char32_t& r) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs at least one byte; both callers test for that before calling. On failure r is left as it
  // was.
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // The lead byte gives the length. Continuation bytes, C0, C1 and F5 upwards cannot start a
  // character and give 0.
  int n = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || s.size() < static_cast<std::size_t>(n)) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2
  // 82 AC, v goes from 2 to 0x82 to 0x20AC.
  char32_t v = c & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // Refuses longer spellings of smaller values (E0 80 80 would be 0), surrogates and values above
  // 0x10FFFF. Two-byte forms need no such test, because a lead byte of C2 or more already gives at
  // least 0x80.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  r = v;
  return n;
}

// Control, format, separator and private-use characters: the ones the
// collector's renderer escapes.
bool printable(char32_t r) {
  // The answer here decides how QuoteText writes a character, so moving a range boundary changes
  // the AppNameKeyDigest of rules that hold such a character.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E || r == 0x1680) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000 || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return false;
  return true;
}

bool isUtf8(std::string_view s) {
  char32_t r;
  for (std::size_t i = 0; i < s.size();) {
    const int n = decodeUtf8(s.substr(i), r);
    if (n == 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

result::Status CheckUtf8(const TagConfig& c) {
  auto bad = [](const std::string& where) { return result::Status(Error{where + ": text is not UTF-8"}); };
  // An empty list passes, as does an empty text.
  auto list = [](const std::vector<std::string>& v) { return std::all_of(v.begin(), v.end(), isUtf8); };
  if (!list(c.ProcessRegEx)) return bad("processRegEx");
  if (!list(c.ProcessWhiteList)) return bad("processWhiteList");
  if (!list(c.ProcessBlackList)) return bad("processBlackList");
  for (const auto& [type, words] : c.ProcessType)
    if (!isUtf8(type) || !list(words)) return bad("processType");
  for (const auto& [name, keys] : c.AppName) {
    if (!isUtf8(name)) return bad("appName");
    for (const auto& k : keys)
      if (!isUtf8(k.ProcessTag) || !isUtf8(k.ProcessType) || !isUtf8(k.HostName) || !isUtf8(k.IP) ||
          !isUtf8(k.Port))
        return bad("appName");
  }
  if (!isUtf8(c.AppNameDefault)) return bad("appNameDefault");
  for (const auto& [ip, ports] : c.UntagOption) {
    if (!isUtf8(ip)) return bad("untagOption");
    for (const auto& [port, name] : ports)
      if (!isUtf8(port) || !isUtf8(name)) return bad("untagOption");
  }
  return {};
}

Result<TagConfig> ParseTagConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const std::exception& e) {
    return Error{std::string("yaml: ") + e.what()};
  }
  TagConfig c;
  // An empty document is a valid, empty rule set and not an error.
  if (!root || root.IsNull()) return c;
  if (!root.IsMap()) return Error{"yaml: the rule document is not a mapping"};
  Reader r;
  bool ok = true;
  try {
    for (const auto& kv : root) {
      // Each branch below overwrites ok, so without this stop a later good key would hide an
      // earlier failure.
      if (!ok) break;
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      const YAML::Node& v = kv.second;
      if (key == "processRegEx") {
        // The readers clear or overwrite their target, so if a top-level key appears twice the
        // later one replaces the earlier.
        ok = r.list(v, c.ProcessRegEx, key);
      } else if (key == "processWhiteList") {
        ok = r.list(v, c.ProcessWhiteList, key);
      } else if (key == "processBlackList") {
        ok = r.list(v, c.ProcessBlackList, key);
      } else if (key == "processType") {
        ok = r.map(v, c.ProcessType, key, [&](const YAML::Node& n, std::vector<std::string>& out, const std::string& w) {
          return r.list(n, out, w);
        });
      } else if (key == "appName") {
        ok = r.map(v, c.AppName, key, [&](const YAML::Node& n, std::vector<AppNameKey>& out, const std::string& w) {
          // A name with a null value stays in the map with no rules.
          if (!n || n.IsNull()) return true;
          if (!n.IsSequence()) return r.fail(w + ": expected a list");
          for (const auto& e : n) {
            AppNameKey k;
            if (!r.appKey(e, k, w)) return false;
            out.push_back(std::move(k));
          }
          return true;
        });
      } else if (key == "appNameDefault") {
        ok = r.text(v, c.AppNameDefault, key);
      } else if (key == "untagOption") {
        ok = r.map(v, c.UntagOption, key,
                   [&](const YAML::Node& n, std::map<std::string, std::string>& out, const std::string& w) {
                     return r.map(n, out, w, [&](const YAML::Node& t, std::string& s, const std::string& w2) {
                       return r.text(t, s, w2);
                     });
                   });
      }
    }
  } catch (const std::exception& e) {
    return Error{std::string("yaml: ") + e.what()};
  }
  if (!ok) return Error{"yaml: " + r.err};
  // Runs on the finished rule set, so texts under ignored keys, which were never copied, are not
  // checked.
  if (auto st = CheckUtf8(c); !st) return Error{"yaml: " + st.error().message};
  return c;
}

Result<std::string> EmitTagConfig(const TagConfig& c) {
  YAML::Emitter out;
  // Quoting keeps a text such as ~ a string; written plain it would read back as null and become
  // empty.
  out.SetStringFormat(YAML::DoubleQuoted);
  out << YAML::BeginMap;
  out << YAML::Key << "processRegEx" << YAML::Value;
  emitList(out, c.ProcessRegEx);
  out << YAML::Key << "processWhiteList" << YAML::Value;
  emitList(out, c.ProcessWhiteList);
  out << YAML::Key << "processBlackList" << YAML::Value;
  emitList(out, c.ProcessBlackList);
  out << YAML::Key << "processType" << YAML::Value << YAML::BeginMap;
  for (const auto& [type, words] : c.ProcessType) {
    out << YAML::Key << type << YAML::Value;
    emitList(out, words);
  }
  out << YAML::EndMap;
  out << YAML::Key << "appName" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, keys] : c.AppName) {
    out << YAML::Key << name << YAML::Value << YAML::BeginSeq;
    for (const auto& k : keys) {
      out << YAML::BeginMap;
      // Empty fields are written as well and read back as empty texts, so the rule compares equal
      // afterwards.
      out << YAML::Key << "process_tag" << YAML::Value << k.ProcessTag;
      out << YAML::Key << "process_type" << YAML::Value << k.ProcessType;
      out << YAML::Key << "host_tag" << YAML::Value << k.HostName;
      out << YAML::Key << "ip" << YAML::Value << k.IP;
      out << YAML::Key << "port" << YAML::Value << k.Port;
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  out << YAML::Key << "appNameDefault" << YAML::Value << c.AppNameDefault;
  out << YAML::Key << "untagOption" << YAML::Value << YAML::BeginMap;
  for (const auto& [ip, ports] : c.UntagOption) {
    out << YAML::Key << ip << YAML::Value << YAML::BeginMap;
    for (const auto& [port, name] : ports) out << YAML::Key << port << YAML::Value << name;
    out << YAML::EndMap;
  }
  out << YAML::EndMap;
  out << YAML::EndMap;
  // After an emitter error the buffer may hold only part of the document, so it is not returned.
  if (!out.good()) return Error{"yaml: " + out.GetLastError()};
  std::string text = out.c_str();
  text += '\n';
  return text;
}

std::string MD5Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // If a digest step fails the result is an empty string, the same value TagRuleFileCheck uses for
  // a file it could not read.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
    return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High half first: byte 0xA7 gives "a7", and the 16 bytes of an MD5 give 32 characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string ConfigDigest(const TagConfig& c) {
  // Every text carries its length, so no two rule sets render alike.
  std::string r;
  // Renders one list, for example processRegEx[2:ab1:c]. Order within a list counts, while maps
  // iterate sorted by key, so the order of their entries in the YAML does not affect the digest.
  auto list = [&](const char* name, const std::vector<std::string>& v) {
    r += name;
    r += '[';
    for (const auto& s : v) add(r, s);
    r += ']';
  };
  list("processRegEx", c.ProcessRegEx);
  list("processWhiteList", c.ProcessWhiteList);
  list("processBlackList", c.ProcessBlackList);
  r += "processType{";
  for (const auto& [type, words] : c.ProcessType) {
    add(r, type);
    list("", words);
  }
  r += "}appName{";
  for (const auto& [name, keys] : c.AppName) {
    add(r, name);
    r += '[';
    for (const auto& k : keys) {
      r += '(';
      // Empty fields keep their place: a rule with only port 80 renders as (0:0:0:0:2:80).
      for (const auto* f : {&k.ProcessTag, &k.ProcessType, &k.HostName, &k.IP, &k.Port}) add(r, *f);
      r += ')';
    }
    r += ']';
  }
  r += "}appNameDefault";
  add(r, c.AppNameDefault);
  r += "untagOption{";
  for (const auto& [ip, ports] : c.UntagOption) {
    add(r, ip);
    r += '{';
    for (const auto& [port, name] : ports) {
      add(r, port);
      add(r, name);
    }
    r += '}';
  }
  r += '}';
  return MD5Hex(r);
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  while (!s.empty()) {
    char32_t r = 0;
    int n = decodeUtf8(s, r);
    if (n == 0) {
      // Only one byte is consumed, and decoding resumes at the next: a cut-off E2 82 becomes
      // \xe2\x82.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[0]));
      out += buf;
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (printable(r)) {
      out.append(s.substr(0, static_cast<std::size_t>(n)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          }
          out += buf;
      }
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  out += '"';
  return out;
}

std::string AppNameKeyDigest(const AppNameKey& k) {
  // This literal, its field names and the ", " separators are all hashed, so a change to them
  // gives each rule a new key. Quoting the values stops a quote inside one field from passing for
  // the start of the next.
  std::string t = "&tagutil.AppNameKey{";
  t += "ProcessTag:" + QuoteText(k.ProcessTag);
  t += ", ProcessType:" + QuoteText(k.ProcessType);
  t += ", HostName:" + QuoteText(k.HostName);
  t += ", IP:" + QuoteText(k.IP);
  t += ", Port:" + QuoteText(k.Port);
  t += "}";
  return MD5Hex(t);
}

}  // namespace morvia::tagutil
