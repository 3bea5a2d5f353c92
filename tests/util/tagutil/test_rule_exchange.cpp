// The rule exchange end to end: the agent's session against the real
// morvia-collector process, which answers "get" from its own rule file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/net/secure/collector_process.h"
#include "lib/net/secure/test_support.h"
#include "support/eventually.h"
#include "util/tagutil/secure_channel.h"

using namespace morvia;
using namespace morvia::tagutil;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  return morvia::testsupport::Eventually(ok, limit, 20ms);
}

// The "cmd" of every rule pack the collector got, in order.
std::vector<std::string> ruleCommands(const morvia::testing::CollectorProcess& c) {
  std::vector<std::string> out;
  for (const auto& j : c.PacksOf("ParamPack"))
    if (j["id"] == 600) out.push_back(j["params"]["cmd"].get<std::string>());
  return out;
}

constexpr const char* kAgentRules = "processRegEx: [nginx]\nappNameDefault: host_tag\n";
constexpr const char* kCollectorRules = R"(processRegEx: [redis, nginx]
processType:
  cache: [redis]
appName:
  shop:
    - process_tag: redis
      port: "6379"
    - host_tag: node1
appNameDefault: process_type
untagOption:
  10.0.0.9:
    "5432": pg
)";

}  // namespace

TEST(RuleExchange, CollectorRulesComeBackInstalledAndEchoed) {
  morvia::testing::TempDir dir;
  const std::string agentFile = dir.File("tagrule.yaml"), collectorFile = dir.File("collector-rules.yaml");
  std::ofstream(agentFile) << kAgentRules;
  std::ofstream(collectorFile) << kCollectorRules;

  morvia::testing::CollectorProcess collector(dir.Path(), morvia::testing::TestAccessKey(),
                                              morvia::testing::FreePort(), {"--rules", collectorFile});
  collector.Start();
  auto log = std::make_shared<morvia::testing::CaptureLogger>();
  auto mgr = morvia::testing::NewManager(log, {collector.Address()});
  ASSERT_TRUE(mgr->StartNet().ok());
  ASSERT_TRUE(eventually([&] { return mgr->GetSecurityMaster().OID() != 0; }));

  SecureRuleChannel channel(mgr.get());
  TagRules rules(&channel);
  Scanner scanner("/proc");
  std::atomic<bool> stop{false};
  std::thread receiver([&] { rules.TagRuleReceive(agentFile, *log, stop); });

  // The harvest's first check: the file's rules go out with "set".
  auto first = rules.TagRuleFileCheck(agentFile, 0);
  ASSERT_TRUE(first.ok() && first->has_value());
  rules.TagRuleLoad(**first, scanner, {}, *log);
  ASSERT_TRUE(eventually([&] { return ruleCommands(collector) == std::vector<std::string>{"set"}; }));
  auto sent = collector.PacksOf("ParamPack").back()["params"]["data"];
  EXPECT_EQ(sent["processRegEx"], nlohmann::ordered_json::array({"nginx"}));

  // The minute's "get": the collector's different rules come back as
  // "<file>.server", and the per-second check installs them within a second.
  rules.TagRuleSync();
  auto asked = std::chrono::steady_clock::now();
  std::optional<TagConfig> adopted;
  ASSERT_TRUE(eventually([&] {
    auto r = rules.TagRuleFileCheck(agentFile, 0);
    if (r.ok() && r->has_value()) adopted = **r;
    return adopted.has_value();
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  auto expected = ParseTagConfig(kCollectorRules);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*adopted, *expected);
  EXPECT_FALSE(fs::exists(agentFile + ".server"));
  rules.TagRuleLoad(*adopted, scanner, {}, *log);
  EXPECT_EQ(scanner.TypeOf("redis"), "cache");

  // ... and echoed with "set".
  ASSERT_TRUE(eventually([&] { return ruleCommands(collector).size() == 3; }));
  EXPECT_EQ(ruleCommands(collector), (std::vector<std::string>{"set", "get", "set"}));
  auto echoed = collector.PacksOf("ParamPack").back()["params"]["data"];
  EXPECT_EQ(echoed["appNameDefault"], "process_type");
  EXPECT_EQ(echoed["appName"]["shop"].size(), 2u);

  // Asked again, the collector has the rules in force: nothing is written.
  rules.TagRuleSync();
  ASSERT_TRUE(eventually([&] { return ruleCommands(collector).size() == 4; }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(agentFile + ".server"));
  EXPECT_EQ(log->Count("TagRuleReceive TagRuleDecode Complete"), 1u);
  for (const auto& line : log->Lines()) EXPECT_NE(line.rfind("TagRuleDecode ", 0), 0u) << line;

  stop = true;
  receiver.join();
  mgr->Stop();
}
