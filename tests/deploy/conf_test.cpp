// The configuration template and the example tag rules shipped with the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "deploy/deploy_fixture.h"
#include "lib/config/conffile/default_file_parser.h"
#include "npm/config_keys.h"
#include "util/tagutil/tag_config.h"

namespace morvia::deploytest {
namespace {

using ::testing::IsEmpty;

std::string confTemplate() { return ReadFile(DeployDir() / "conf/morvia.conf"); }

TEST(ConfTemplate, EveryKeyIsReadByTheAgent) { EXPECT_THAT(UnknownKeys(confTemplate()), IsEmpty()); }

// The counterpart of the test above: that one finds template keys the agent does not know, this
// one finds agent keys the template leaves out.
TEST(ConfTemplate, DocumentsEveryKeyWithItsDefault) {
  const std::string text = confTemplate();
  const auto active = ActiveSettings(text);
  const auto commented = CommentedSettings(text);
  for (const auto& k : npm::ConfigKeys()) {
    const std::string key(k.key);
    SCOPED_TRACE(key);
    // The commented form is looked up first and must show the exact default. A key found only as
    // an active setting needs just to be present, since the template may set it to something else.
    if (auto it = commented.find(key); it != commented.end()) {
      // A commented line shows what the agent does without it.
      EXPECT_EQ(it->second, std::string(k.def));
    } else {
      EXPECT_TRUE(active.count(key)) << "not documented";
    }
  }
}

TEST(ConfTemplate, MetricsEndpointStaysOffUnlessConfigured) {
  EXPECT_EQ(ActiveSettings(confTemplate()).count("metricsAddress"), 0u);
  // at() throws if the key is not in the template even as a comment, so this also requires that it
  // be documented.
  EXPECT_EQ(CommentedSettings(confTemplate()).at("metricsAddress"), "");
}

TEST(ConfTemplate, RequiredKeysArePlaceholdersTheAgentRefuses) {
  // The boot refuses to run without both; the template must not carry a key.
  auto parsed = conffile::DefaultFileParser(confTemplate(), [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The two views differ on purpose: ActiveSettings shows both lines present with an empty value,
  // while the parser does not return such keys at all.
  EXPECT_EQ(parsed->count("accesskey"), 0u);
  EXPECT_EQ(parsed->count("morvia.server.host"), 0u);
  const auto active = ActiveSettings(confTemplate());
  EXPECT_EQ(active.at("accesskey"), "");
  EXPECT_EQ(active.at("morvia.server.host"), "");
  EXPECT_EQ(parsed->at("tagRuleConfig"), "/etc/morvia-vozi/tagrule.yaml");
}

TEST(ExampleRules, ParseAndEveryPatternCompiles) {
  auto rules = tagutil::ParseTagConfig(ReadFile(DeployDir() / "conf/tagrule.yaml"));
  ASSERT_TRUE(rules) << rules.error().message;
  EXPECT_FALSE(rules->ProcessRegEx.empty());
  EXPECT_FALSE(rules->ProcessType.empty());
  EXPECT_FALSE(rules->AppName.empty());
  EXPECT_FALSE(rules->UntagOption.empty());
  for (const auto* list : {&rules->ProcessRegEx, &rules->ProcessWhiteList, &rules->ProcessBlackList}) {
    for (const auto& pattern : *list) {
      // Quiet keeps RE2 from logging a bad pattern; the message is given by the assertion instead.
      re2::RE2 re(pattern, re2::RE2::Quiet);
      EXPECT_TRUE(re.ok()) << pattern << ": " << re.error();
    }
  }
  // "nginx: worker process" is tagged nginx, the type comes from the keyword table.
  std::string joined;
  // All patterns become one alternation in file order. Where several match at the same position,
  // RE2 prefers the earlier one, so the order of the rules can decide the tag.
  for (const auto& p : rules->ProcessRegEx) joined += (joined.empty() ? "" : "|") + p;
  re2::RE2 tag(joined);
  re2::StringPiece match;
  // 21 is the length of the text. The search is unanchored and asks for one submatch, which is the
  // whole matched part: "nginx" without the rest of the title.
  ASSERT_TRUE(tag.Match("nginx: worker process", 0, 21, re2::RE2::UNANCHORED, &match, 1));
  EXPECT_EQ(match, "nginx");
  EXPECT_EQ(rules->ProcessType.at("web"), std::vector<std::string>{"nginx"});
}

}  // namespace
}  // namespace morvia::deploytest
