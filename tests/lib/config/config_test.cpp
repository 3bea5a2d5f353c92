/*
 * Tests the typed getters of Config and the callbacks of ConfigObserver without a real
 * configuration source. A map-backed subclass supplies raw strings through GetValue, and the base
 * class turns them into numbers, booleans and lists or falls back to the caller's default. The
 * observer test hands the same kind of object to recorders that note what they were given.
 */
#include "lib/config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "lib/config/config_observer.h"

namespace morvia::config {
namespace {

class MapConfig : public Config {
 public:
  std::map<std::string, std::string> values;
  // Uses find because operator[] would insert the key and cannot be called in a const method.
  std::string GetValue(const std::string& key) const override {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

TEST(ConfigTest, TypedLookupsFallBackToTheirDefaults) {
  MapConfig c;
  c.values = {{"n", "42"}, {"big", "2147483648"}, {"f", "0.25"},
              {"b", "T"},  {"yes", "yes"},        {"list", "a, b"}};
  EXPECT_EQ(c.GetInt("n", 7), 42);
  // 2147483648 is one above the 32-bit maximum, so GetInt gives the default instead of a wrapped
  // value, while GetLong still returns the number.
  EXPECT_EQ(c.GetInt("big", 7), 7);
  EXPECT_EQ(c.GetLong("big", 7), 2147483648LL);
  EXPECT_EQ(c.GetInt("missing", 7), 7);
  EXPECT_EQ(c.GetFloat("f", 1), 0.25f);
  EXPECT_EQ(c.GetFloat("list", 1), 1.0f);
  EXPECT_TRUE(c.GetBoolean("b", false));
  EXPECT_FALSE(c.GetBoolean("yes", false));
  EXPECT_TRUE(c.GetBoolean("missing", true));
  EXPECT_EQ(c.GetValueDef("missing", "d"), "d");
  EXPECT_EQ(c.GetValueDef("n", "d"), "42");
  EXPECT_EQ(c.GetStringArray("list", ",", "x,y"), (std::vector<std::string>{"a", "b"}));
  // The default is split like a stored value: "x,y" becomes two elements.
  EXPECT_EQ(c.GetStringArray("missing", ",", "x,y"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(c.GetStringArray("missing", ",", "").empty());
}

struct Recorder : ConfigApplier {
  std::string tag;
  // Not owned: the vector must outlive every Run that reaches this recorder.
  std::vector<std::string>* seen;
  Recorder(std::string t, std::vector<std::string>* s) : tag(std::move(t)), seen(s) {}
  void ApplyConfig(const Config& conf) override { seen->push_back(tag + "=" + conf.GetValue("k")); }
};

TEST(ConfigObserverTest, SameNameReplacesAndRunCallsEveryObject) {
  MapConfig c;
  c.values = {{"k", "v"}};
  std::vector<std::string> seen;
  ConfigObserver obs;
  obs.Add("one", std::make_shared<Recorder>("first", &seen));
  obs.Add("one", std::make_shared<Recorder>("second", &seen));
  obs.Add("two", std::make_shared<Recorder>("third", &seen));
  obs.Run(c);
  // Sorting keeps the test independent of the order in which Run visits the names.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"second=v", "third=v"}));
}

}  // namespace
}  // namespace morvia::config
