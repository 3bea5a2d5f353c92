/*
 * Checks that rule text becomes the expected TagConfig, that malformed text is refused, and that a
 * written rule set reads back equal. ParseTagConfig results are compared directly or passed on to
 * EmitTagConfig and ConfigDigest, so a field lost on either way shows up as an inequality. The
 * digest tests also pin literal outputs, because two digests made by the same code would agree
 * even after a change of format. The tests share nothing but one constant sample text.
 */
#include <gtest/gtest.h>

#include "util/tagutil/tag_config.h"

using namespace morvia::tagutil;

namespace {

// Sets every key the parser knows, plus one it does not. The port is a bare number here but has to
// arrive as the text "8080".
constexpr const char* kFullRules = R"(
processRegEx: [nginx, "redis-server"]
processWhiteList:
  - nginx
processBlackList: []
processType:
  web: [nginx, httpd]
  cache: [redis-server]
appName:
  shop:
    - process_tag: nginx
      port: 8080
    - host_tag: node1
      ip: 10.0.0.1
  billing:
    - process_type: java
appNameDefault: process_type
untagOption:
  10.0.0.9:
    "5432": postgres-main
unknownKey: {anything: [1, 2]}
)";

}  // namespace

// The parse succeeds although unknownKey holds a nested mapping, so keys the parser does not know
// must not fail a document.
TEST(TagConfigYaml, FullDocument) {
  auto c = ParseTagConfig(kFullRules);
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->ProcessRegEx, (std::vector<std::string>{"nginx", "redis-server"}));
  EXPECT_EQ(c->ProcessWhiteList, std::vector<std::string>{"nginx"});
  EXPECT_TRUE(c->ProcessBlackList.empty());
  EXPECT_EQ(c->ProcessType.at("web"), (std::vector<std::string>{"nginx", "httpd"}));
  // Fatal on purpose: the next lines index both rules and would read past the end of a shorter
  // list.
  ASSERT_EQ(c->AppName.at("shop").size(), 2u);
  // AppNameKey is filled by position: process_tag is first, host_tag third, ip fourth and port
  // fifth. Fields the rule leaves out stay empty.
  EXPECT_EQ(c->AppName.at("shop")[0], (AppNameKey{"nginx", "", "", "", "8080"}));
  EXPECT_EQ(c->AppName.at("shop")[1], (AppNameKey{"", "", "node1", "10.0.0.1", ""}));
  EXPECT_EQ(c->AppNameDefault, "process_type");
  EXPECT_EQ(c->UntagOption.at("10.0.0.9").at("5432"), "postgres-main");
}

TEST(TagConfigYaml, EmptyNullAndBadDocuments) {
  struct Case {
    const char* yaml;
    bool ok;
  };
  // Accepted documents come first, then values of the wrong shape for their key, then texts whose
  // top level is not a mapping or that are not YAML at all.
  const Case cases[] = {
      {"", true},
      {"# nothing\n", true},
      {"processRegEx:\nappName:\nappNameDefault: ~\n", true},  // nulls leave parts empty
      {"processRegEx: [a, ~]\n", true},
      {"processRegEx: nginx\n", false},                 // a text where a list belongs
      {"processRegEx: [[a]]\n", false},                 // a list inside the list
      {"processType: [a, b]\n", false},                 // a list where a mapping belongs
      {"processType: {web: nginx}\n", false},
      {"appName: {shop: {process_tag: x}}\n", false},   // rules must be a list
      {"appName: {shop: [[x]]}\n", false},
      {"appNameDefault: [a]\n", false},
      {"untagOption: {10.0.0.1: [a]}\n", false},
      {"untagOption: {10.0.0.1: {\"80\": {a: b}}}\n", false},
      {"- just\n- a list\n", false},
      {"just text\n", false},
      {"processRegEx: [unclosed\n", false},
      {"a: b: c\n", false},
      {"\t- tab\n: :\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTagConfig(c.yaml).ok(), c.ok) << c.yaml;
  // A null inside a list keeps its place as an empty text, giving two entries, whereas a null in
  // place of the whole list gives none.
  auto nulls = ParseTagConfig("processRegEx: [a, ~]\n");
  EXPECT_EQ(nulls->ProcessRegEx, (std::vector<std::string>{"a", ""}));
}

// Aliases are cheap to write but cost a full copy each once expanded into rules, so the limit has
// to apply to the expanded size and not to the length of the text.
TEST(TagConfigYaml, AliasBombIsRefused) {
  // 1,001 aliases of a 100-rule list: a small document, 100,100 rules.
  std::string y = "a0: &a0 [";
  for (int i = 0; i < 100; ++i) y += "{process_tag: x},";
  y += "]\nappName:\n";
  // The bound is inclusive: app0 to app1000 makes 1,001 names, each standing for the 100 rules of
  // a0.
  for (int i = 0; i <= 1000; ++i) y += "  app" + std::to_string(i) + ": *a0\n";
  auto c = ParseTagConfig(y);
  ASSERT_FALSE(c.ok());
  // The reason is checked too, since a plain syntax error in the generated text would also make
  // the parse fail.
  EXPECT_NE(c.error().message.find("too large"), std::string::npos);
}

TEST(TagConfigYaml, WrittenFormReadsBackAsTheSameRuleSet) {
  TagConfig c;
  // Texts YAML would otherwise read as something else, or mangle.
  c.ProcessRegEx = {"yes", "~", "null", "123", "0x1F", ": x", "- y", "#z", "a|b", "[x]", "{y}", "*star", "&amp",
                    "!tag", "%p", "@at", "`bq", "'q'", "\"dq\"", "back\\slash", "new\nline", "tab\t", " lead",
                    "trail ", "", "zähler", "日本", "\x7f"};
  c.ProcessWhiteList = {"nginx"};
  c.ProcessType["web server"] = {"nginx", "true"};
  c.AppName["shop"] = {{"nginx", "", "", "", "8080"}, {"", "java", "node: 1", "::1", ""}};
  // One rule with five empty fields differs from an app with no rules, and the written form has to
  // keep that difference.
  c.AppName["empty rule"] = {AppNameKey{}};
  c.AppNameDefault = "no";
  c.UntagOption["10.0.0.9"]["5432"] = "pg";
  // The key is full of colons and the value is empty; both need care in the written form to come
  // back as a key and a text rather than as nested mappings or a null.
  c.UntagOption["::ffff:10.0.0.1"]["80"] = "";
  auto text = EmitTagConfig(c);
  ASSERT_TRUE(text.ok()) << text.error().message;
  auto back = ParseTagConfig(*text);
  ASSERT_TRUE(back.ok()) << back.error().message << "\n" << *text;
  EXPECT_EQ(*back, c) << *text;
  EXPECT_EQ(ConfigDigest(*back), ConfigDigest(c));

  // An empty rule set still names every key.
  auto empty = EmitTagConfig(TagConfig{});
  for (const char* key : {"processRegEx", "processWhiteList", "processBlackList", "processType", "appName",
                          "appNameDefault", "untagOption"})
    EXPECT_NE(empty->find(key), std::string::npos) << key;
  // The written empty set must also parse to a default TagConfig, so naming a key without content
  // adds no entry.
  EXPECT_EQ(*ParseTagConfig(*empty), TagConfig{});
}

TEST(TagConfigYaml, TextsThatAreNotUtf8AreRefused) {
  // The written form would carry U+FFFD instead, so the set could not read
  // back as itself; a changed pattern would match other processes.
  const char* bad[] = {
      "appName:\n  sh\x91\x89:\n    - process_tag: x\n",   // stray continuation bytes in a key
      "processBlackList: [\xf6\x9e\x8f]\n",                // lead byte above F4
      "processRegEx: [\xc0\xaf]\n",                         // overlong
      "processType: {web: [\xed\xa0\x80]}\n",              // surrogate
      "untagOption: {10.0.0.1: {\"80\": \"pg\xe6\x97\"}}\n",  // cut short
      "appNameDefault: \xff\n",
  };
  for (const char* y : bad) {
    auto c = ParseTagConfig(y);
    ASSERT_FALSE(c.ok()) << y;
    // Tied to the encoding message, so that a refusal for some other reason does not pass as this
    // one.
    EXPECT_NE(c.error().message.find("not UTF-8"), std::string::npos) << c.error().message;
  }
  // Escapes in quoted text name characters, which are UTF-8 once read.
  auto c = ParseTagConfig("processRegEx: [\"\\xff\", \"\\u00e9\"]\n");
  ASSERT_TRUE(c.ok()) << c.error().message;
  // The C++ literal hands YAML the four characters \xff, which name U+00FF; as UTF-8 that is the
  // two bytes C3 BF. In the same way U+00E9 becomes C3 A9.
  EXPECT_EQ(c->ProcessRegEx, (std::vector<std::string>{"\xc3\xbf", "\xc3\xa9"}));
  EXPECT_EQ(*ParseTagConfig(*EmitTagConfig(*c)), *c);
}

TEST(TagConfigDigests, RuleSetDigestTellsRuleSetsApart) {
  auto base = *ParseTagConfig(kFullRules);
  EXPECT_EQ(ConfigDigest(base), ConfigDigest(*ParseTagConfig(kFullRules)));
  EXPECT_EQ(ConfigDigest(base).size(), 32u);
  // Eight copies of one set, each changed in a single respect, so a digest that ignores any of
  // these respects fails at the index printed.
  std::vector<TagConfig> variants(8, base);
  variants[0].ProcessRegEx.push_back("x");
  variants[1].ProcessRegEx = {"nginxredis-server"};  // same bytes, other split
  // Rule 1 of shop is the node1 rule; clearing its address leaves a rule that matches on less.
  variants[2].AppName["shop"][1].IP = "";
  std::swap(variants[3].AppName["shop"][0], variants[3].AppName["shop"][1]);  // rule order counts
  variants[4].AppNameDefault = "";
  variants[5].UntagOption["10.0.0.9"]["5432"] = "x";
  // Moves "nginx" from the white list to the black list: the same texts in another field, which
  // must not give the same digest.
  variants[6].ProcessWhiteList = base.ProcessBlackList;
  variants[6].ProcessBlackList = base.ProcessWhiteList;
  variants[7].ProcessType["web"].pop_back();
  for (std::size_t i = 0; i < variants.size(); ++i)
    EXPECT_NE(ConfigDigest(variants[i]), ConfigDigest(base)) << i;
}

TEST(TagConfigDigests, RuleDigestText) {
  // A fixed expected value catches a change in how a rule is turned into digest text, such as
  // another field order, which no comparison within one run could show.
  EXPECT_EQ(AppNameKeyDigest({"nginx", "", "", "10.0.0.1", "80"}), "2c95e16cc1f3f465bec972508d9f34f2");
  EXPECT_EQ(MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"zähler 日本 😀", "\"zähler 日本 😀\""},
      {"\xc2\xa0|\xc2\xad|\xe2\x80\x8b|\xef\xbb\xbf", R"("\u00a0|\u00ad|\u200b|\ufeff")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xff\xfe", R"("\xff\xfe")"},      // not UTF-8
      {"\xc3", R"("\xc3")"},              // cut character
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"\xf6\x9e\x8f", R"("\xf6\x9e\x8f")"},  // lead byte above F4
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.out) << c.in;
}
