/*
 * Checks how a TagConfig is turned into a MapValue and back, the form in which rules travel in a
 * rule pack. TagConfigToValue builds the map and TagConfigFromValue reads it, giving either a
 * whole config or an error. The tests send a filled config through bytes and back, then edit built
 * maps by hand to see which deviations are refused and which are tolerated.
 */
#include <gtest/gtest.h>

#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_value.h"
#include "util/tagutil/rule_values.h"

using namespace morvia;
using namespace morvia::tagutil;
using value::ListValue;
using value::MapValue;
using value::TextValue;

namespace {

// Fills each member except ProcessBlackList, so an empty list is carried along too. The braces of
// a rule give process tag, process type, host tag, IP and port, in that order, with an empty text
// for a field that is not set.
TagConfig sample() {
  TagConfig c;
  c.ProcessRegEx = {"nginx", "redis"};
  c.ProcessWhiteList = {"n.*"};
  c.ProcessType["web"] = {"nginx", "httpd"};
  c.AppName["shop"] = {{"nginx", "", "", "", "8080"}, {"", "web", "node1", "10.0.0.1", ""}};
  c.AppNameDefault = "host_tag";
  c.UntagOption["10.0.0.9"]["5432"] = "pg";
  return c;
}

}  // namespace

TEST(RuleValues, SurvivesTheWireInsideARulePack) {
  TagConfig c = sample();
  pack::ParamPack p;
  p.Id = 600;
  p.PutString("cmd", "set");
  p.Put("data", TagConfigToValue(c));
  // Encoding to bytes and decoding again makes a new pack, so the checks below see what a receiver
  // would get rather than the objects put in.
  auto back = pack::ToPack(pack::ToBytesPack(p));
  ASSERT_NE(back, nullptr);
  auto data = static_cast<pack::ParamPack&>(*back).GetMap("data");
  ASSERT_NE(data, nullptr);
  // The comparison covers the order of the keys as well, and processBlackList is there although
  // its list is empty.
  EXPECT_EQ(data->Keys(), (std::vector<std::string>{"processRegEx", "processWhiteList", "processBlackList",
                                                    "processType", "appName", "appNameDefault", "untagOption"}));
  // Rules travel under their digests.
  auto rules = std::static_pointer_cast<MapValue>(std::static_pointer_cast<MapValue>(data->Get("appName"))->Get("shop"));
  EXPECT_TRUE(rules->ContainsKey(AppNameKeyDigest(c.AppName["shop"][0])));
  auto decoded = TagConfigFromValue(*data);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, c);
}

TEST(RuleValues, RulesKeepTheOrderOfTheirEntries) {
  auto data = TagConfigToValue(TagConfig{});
  auto apps = std::make_shared<MapValue>();
  auto rules = std::make_shared<MapValue>();
  // zeta goes in before alpha, so a decoder that sorted by tag or by digest key would fail the
  // checks on positions 0 and 1.
  for (const char* tag : {"zeta", "alpha"}) {
    auto r = std::make_shared<MapValue>();
    r->PutString("processTag", tag);  // the other fields are missing: empty
    rules->Put(std::string("digest-") + tag, r);
  }
  apps->Put("app", rules);
  data->Put("appName", apps);
  auto c = TagConfigFromValue(*data);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->AppName["app"].size(), 2u);
  EXPECT_EQ(c->AppName["app"][0].ProcessTag, "zeta");
  EXPECT_EQ(c->AppName["app"][1].ProcessTag, "alpha");
}

TEST(RuleValues, PartsOfTheWrongKindRejectTheWhole) {
  using Mutate = std::function<void(MapValue&)>;
  auto text = [](const char* s) { return std::make_shared<TextValue>(s); };
  // Wraps a value under one key; nested calls build the deeper levels, such as application, rule
  // digest and field.
  auto mapOf = [](const std::string& k, value::ValuePtr v) {
    auto m = std::make_shared<MapValue>();
    m->Put(k, std::move(v));
    return m;
  };
  const std::vector<std::pair<const char*, Mutate>> cases = {
      {"missing processRegEx", [](MapValue& d) {
         // The entries are copied before Clear empties the map, then put back without the one key.
         auto keep = d.Entries();
         d.Clear();
         for (auto& [k, v] : keep)
           if (k != "processRegEx") d.Put(k, v);
       }},
      {"processWhiteList text", [&](MapValue& d) { d.Put("processWhiteList", text("x")); }},
      {"processBlackList null", [](MapValue& d) { d.Put("processBlackList", value::NullValue::Instance()); }},
      {"processType list", [](MapValue& d) { d.Put("processType", std::make_shared<ListValue>()); }},
      {"processType entry text", [&](MapValue& d) { d.Put("processType", mapOf("web", text("nginx"))); }},
      {"appName text", [&](MapValue& d) { d.Put("appName", text("x")); }},
      {"appName entry list", [&](MapValue& d) { d.Put("appName", mapOf("shop", std::make_shared<ListValue>())); }},
      {"appName rule text", [&](MapValue& d) { d.Put("appName", mapOf("shop", mapOf("digest", text("x")))); }},
      {"appName field list",
       [&](MapValue& d) {
         // Three levels down: application shop, rule digest, field port. A list is refused there,
         // whereas a missing field counts as empty.
         d.Put("appName", mapOf("shop", mapOf("digest", mapOf("port", std::make_shared<ListValue>()))));
       }},
      {"untagOption list", [](MapValue& d) { d.Put("untagOption", std::make_shared<ListValue>()); }},
      {"untagOption entry text", [&](MapValue& d) { d.Put("untagOption", mapOf("10.0.0.1", text("x"))); }},
      {"untagOption name map",
       [&](MapValue& d) { d.Put("untagOption", mapOf("10.0.0.1", mapOf("80", std::make_shared<MapValue>()))); }},
      // Texts that are not UTF-8 could not be kept in the rule file as they are.
      {"appName key not UTF-8", [&](MapValue& d) { d.Put("appName", mapOf("sh\x91\x89", std::make_shared<MapValue>())); }},
      {"untagOption name not UTF-8",
       [&](MapValue& d) { d.Put("untagOption", mapOf("10.0.0.1", mapOf("80", text("pg\xff")))); }},
      {"processBlackList element not UTF-8",
       [&](MapValue& d) {
         auto l = std::make_shared<ListValue>();
         l->Add(text("\xf6\x9e\x8f"));
         d.Put("processBlackList", l);
       }},
  };
  for (const auto& [what, mutate] : cases) {
    // A fresh valid map for each case leaves the single mutation as the cause of a refusal.
    auto data = TagConfigToValue(sample());
    mutate(*data);
    EXPECT_FALSE(TagConfigFromValue(*data).ok()) << what;
  }
  // List elements of other kinds are taken as their text; a missing default is empty.
  auto data = TagConfigToValue(TagConfig{});
  auto list = std::make_shared<ListValue>();
  list->AddLong(42);
  data->Put("processRegEx", list);
  auto keep = data->Entries();
  data->Clear();
  for (auto& [k, v] : keep)
    if (k != "appNameDefault") data->Put(k, v);
  auto c = TagConfigFromValue(*data);
  ASSERT_TRUE(c.ok());
  // The number 42 put in above comes back as the text "42".
  EXPECT_EQ(c->ProcessRegEx, std::vector<std::string>{"42"});
  // appNameDefault may be absent, unlike processRegEx in the first case above.
  EXPECT_EQ(c->AppNameDefault, "");
}
