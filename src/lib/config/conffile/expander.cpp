/*
 * Expands "${name}" references by recursion: expandValue copies plain text and hands each name
 * that is a file key to expandKey, which runs expandValue on that key's raw value. Finished keys
 * are kept in done_, so ExpandProperties expands each key once however often it is referred to.
 * chain_ holds the keys still being expanded, and err_ carries the message of a failure up to Key
 * or Text.
 */
#include "lib/config/conffile/expander.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

namespace morvia::conffile {

namespace {

class Expander {
 public:
  Expander(const Properties& raw, const EnvLookup& env) : raw_(raw), env_(env) {}

  result::Result<std::string> Key(const std::string& key) {
    // A failed expansion leaves its keys in chain_, where they would look like a cycle to the next
    // one.
    chain_.clear();
    auto r = expandKey(key, 0);
    if (!r) return result::Error{err_};
    // r points to a const Done, so this copies and the cached value stays whole for later
    // references.
    return std::move(r->value);
  }

  result::Result<std::string> Text(std::string_view text) {
    std::string out;
    int height = 0;
    if (!expandValue(text, 0, out, height)) return result::Error{err_};
    return out;
  }

 private:
  // A finished expansion and how many nested references it took, so that a
  // key reached again from a deeper place is still held to the depth limit.
  struct Done {
    std::string value;
    int height = 0;
  };

  const Done* expandKey(const std::string& key, int depth) {
    if (auto it = done_.find(key); it != done_.end()) {
      // A key of height 5 reached at depth 60 would touch depth 65, so it fails as if expanded
      // afresh.
      if (depth + it->second.height > kMaxExpansionDepth) return tooDeep();
      return &it->second;
    }
    chain_.push_back(key);
    Done d;
    if (!expandValue(raw_.at(key), depth, d.value, d.height)) return nullptr;
    chain_.pop_back();
    return &(done_[key] = std::move(d));
  }

  bool expandValue(std::string_view v, int depth, std::string& out, int& height) {
    size_t pos = 0;
    while (true) {
      size_t open = v.find("${", pos);
      if (open == std::string_view::npos) {
        out.append(v.substr(pos));
        return true;
      }
      out.append(v.substr(pos, open - pos));
      // The name ends at the first '}', so references do not nest inside a name.
      size_t close = v.find('}', open + 2);
      if (close == std::string_view::npos) {
        err_ = "malformed expression";
        return false;
      }
      std::string name(v.substr(open + 2, close - open - 2));
      pos = close + 1;
      if (raw_.count(name) == 0) {
        // The environment text is appended unscanned: a "${" in it stays as written.
        out.append(env_ ? env_(name).value_or("") : "");
        continue;
      }
      // Without this test, a=${b} with b=${a} would recurse to the depth limit and be reported as
      // too deep.
      if (std::find(chain_.begin(), chain_.end(), name) != chain_.end()) return circular();
      if (depth + 1 > kMaxExpansionDepth) {
        tooDeep();
        return false;
      }
      const Done* sub = expandKey(name, depth + 1);
      if (sub == nullptr) return false;
      out.append(sub->value);
      height = std::max(height, sub->height + 1);
    }
  }

  // The whole chain from the key being expanded to the one that refers back.
  bool circular() {
    err_ = "circular reference in:";
    for (const auto& k : chain_) err_ += "\n" + k + "=" + raw_.at(k);
    return false;
  }

  const Done* tooDeep() {
    err_ = "expansion too deep";
    return nullptr;
  }

  const Properties& raw_;
  const EnvLookup& env_;
  std::vector<std::string> chain_;
  std::unordered_map<std::string, Done> done_;
  std::string err_;
};

}  // namespace

result::Result<Properties> ExpandProperties(const Properties& raw, const EnvLookup& env) {
  Expander ex(raw, env);
  Properties out;
  for (const auto& [key, value] : raw) {
    auto v = ex.Key(key);
    if (!v) return v.error();
    if (!v->empty()) out.emplace_hint(out.end(), key, std::move(*v));
  }
  return out;
}

result::Result<std::string> ExpandText(std::string_view text, const EnvLookup& env) {
  static const Properties kNoKeys;
  return Expander(kNoKeys, env).Text(text);
}

}  // namespace morvia::conffile
