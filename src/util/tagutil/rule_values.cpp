/*
 * Converts a rule set to nested map, list and text values and back. The two directions must agree
 * on the key names and on the nesting, so a change to one needs the same change in the other.
 * Reading is strict about structure: the first part of the wrong kind ends it with an error naming
 * that part, and the half-filled set is discarded. A set that passes is finally checked for valid
 * UTF-8.
 */
#include "util/tagutil/rule_values.h"

#include "lib/lang/value/list_value.h"
#include "lib/lang/value/text_value.h"

namespace morvia::tagutil {

using result::Error;
using result::Result;
using value::ListValue;
using value::MapValue;
using value::TextValue;
using value::Value;
using value::ValuePtr;

namespace {

std::shared_ptr<ListValue> textList(const std::vector<std::string>& v) {
  auto l = std::make_shared<ListValue>();
  l->Reserve(v.size());
  for (const auto& s : v) l->AddString(s);
  return l;
}

// Null stands for both an absent value and one of another kind, so callers need a single test. The
// result is borrowed and must not outlive the map or list that holds the value.
const MapValue* asMap(const ValuePtr& v) {
  return v && v->GetValueType() == value::VALUE_MAP ? static_cast<const MapValue*>(v.get()) : nullptr;
}

const ListValue* asList(const ValuePtr& v) {
  return v && v->GetValueType() == value::VALUE_LIST ? static_cast<const ListValue*>(v.get()) : nullptr;
}

// Elements are converted leniently: a null one becomes an empty string, and one of another kind is
// taken through ToString. On failure out is left untouched.
bool toTexts(const ValuePtr& v, std::vector<std::string>& out) {
  const ListValue* l = asList(v);
  if (!l) return false;
  out.clear();
  out.reserve(l->Size());
  for (std::size_t i = 0; i < l->Size(); ++i) out.push_back(l->Get(i) ? l->Get(i)->ToString() : std::string());
  return true;
}

// A text field of a rule: missing or null is empty, another kind is wrong.
bool ruleText(const MapValue& m, const char* key, std::string& out) {
  ValuePtr v = m.Get(key);
  if (!v || v->GetValueType() == value::VALUE_NULL) {
    out.clear();
    return true;
  }
  if (v->GetValueType() != value::VALUE_TEXT) return false;
  out = static_cast<const TextValue*>(v.get())->Val;
  return true;
}

}  // namespace

std::shared_ptr<MapValue> TagConfigToValue(const TagConfig& c) {
  auto data = std::make_shared<MapValue>();
  data->Put("processRegEx", textList(c.ProcessRegEx));
  data->Put("processWhiteList", textList(c.ProcessWhiteList));
  data->Put("processBlackList", textList(c.ProcessBlackList));
  auto types = std::make_shared<MapValue>();
  for (const auto& [type, words] : c.ProcessType) types->Put(type, textList(words));
  data->Put("processType", types);
  auto apps = std::make_shared<MapValue>();
  for (const auto& [name, keys] : c.AppName) {
    auto rules = std::make_shared<MapValue>();
    for (const auto& k : keys) {
      auto r = std::make_shared<MapValue>();
      r->PutString("processTag", k.ProcessTag);
      r->PutString("processType", k.ProcessType);
      r->PutString("hostName", k.HostName);
      r->PutString("ip", k.IP);
      r->PutString("port", k.Port);
      // The key is derived from the rule's own fields, so equal rules under one application name
      // get the same key.
      rules->Put(AppNameKeyDigest(k), r);
    }
    apps->Put(name, rules);
  }
  data->Put("appName", apps);
  data->PutString("appNameDefault", c.AppNameDefault);
  auto untag = std::make_shared<MapValue>();
  for (const auto& [ip, ports] : c.UntagOption) {
    auto m = std::make_shared<MapValue>();
    for (const auto& [port, name] : ports) m->PutString(port, name);
    untag->Put(ip, m);
  }
  data->Put("untagOption", untag);
  return data;
}

Result<TagConfig> TagConfigFromValue(const MapValue& data) {
  TagConfig c;
  if (!toTexts(data.Get("processRegEx"), c.ProcessRegEx)) return Error{"processRegEx: not a list"};
  if (!toTexts(data.Get("processWhiteList"), c.ProcessWhiteList)) return Error{"processWhiteList: not a list"};
  if (!toTexts(data.Get("processBlackList"), c.ProcessBlackList)) return Error{"processBlackList: not a list"};

  const MapValue* types = asMap(data.Get("processType"));
  if (!types) return Error{"processType: not a map"};
  for (const auto& [type, v] : types->Entries()) {
    // Indexing creates the entry before the list is read, so a type with an empty word list stays
    // in the set.
    if (!toTexts(v, c.ProcessType[type])) return Error{"processType." + type + ": not a list"};
  }

  const MapValue* apps = asMap(data.Get("appName"));
  if (!apps) return Error{"appName: not a map"};
  for (const auto& [name, v] : apps->Entries()) {
    const MapValue* rules = asMap(v);
    if (!rules) return Error{"appName." + name + ": not a map"};
    // The entry is made even when the application has no rules, which keeps the name in the set.
    auto& keys = c.AppName[name];
    // The digest is not compared with the rule; only the fields inside the entry count.
    for (const auto& [digest, rv] : rules->Entries()) {
      const MapValue* r = asMap(rv);
      if (!r) return Error{"appName." + name + ": a rule is not a map"};
      AppNameKey k;
      if (!ruleText(*r, "processTag", k.ProcessTag) || !ruleText(*r, "processType", k.ProcessType) ||
          !ruleText(*r, "hostName", k.HostName) || !ruleText(*r, "ip", k.IP) || !ruleText(*r, "port", k.Port))
        return Error{"appName." + name + ": a rule field is not a text"};
      // Order matters because Scanner::AppNameFor tries the rules in sequence.
      keys.push_back(std::move(k));
    }
  }

  c.AppNameDefault = data.GetString("appNameDefault");

  const MapValue* untag = asMap(data.Get("untagOption"));
  if (!untag) return Error{"untagOption: not a map"};
  for (const auto& [ip, v] : untag->Entries()) {
    const MapValue* ports = asMap(v);
    if (!ports) return Error{"untagOption." + ip + ": not a map"};
    auto& out = c.UntagOption[ip];
    for (const auto& [port, tv] : ports->Entries()) {
      // Unlike a rule field, a null is refused here rather than read as empty.
      if (!tv || tv->GetValueType() != value::VALUE_TEXT) return Error{"untagOption." + ip + ": not a text"};
      out[port] = static_cast<const TextValue*>(tv.get())->Val;
    }
  }
  // The set is written to the rule file, which must read back as it.
  if (auto st = CheckUtf8(c); !st) return st.error();
  return c;
}

}  // namespace morvia::tagutil
