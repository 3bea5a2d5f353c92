// The morvia-collector executable: its command line and its work with a real agent session.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/value/map_value.h"
#include "lib/net/secure/collector_process.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/test_support.h"
#include "lib/util/crypto/access_key.h"

namespace morvia::collector {
namespace {

// What one run left behind: status is the exit code, or -1 if the process did not exit normally,
// and out mixes both output streams.
struct CliRun {
  int status;
  std::string out;
};

// Runs the collector with args through the shell; stdout and stderr together.
CliRun run(const std::string& args, const std::string& env = "") {
  // env stands in front of the binary, so it can be a whole prefix command such as "env -u NAME".
  const std::string cmd = env + " " + MORVIA_COLLECTOR_BIN + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The pipe is read to its end before pclose, so a child with much output cannot block on a full
  // pipe. pclose returns a wait status and not an exit code, hence the macros.
  const int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(CollectorCli, HelpAndBadArguments) {
  CliRun help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos);
  EXPECT_NE(help.out.find("--key-file"), std::string::npos);
  EXPECT_NE(help.out.find("keygen"), std::string::npos);

  EXPECT_EQ(run("--bogus").status, 2);
  // An option that lacks its value counts as a usage error too, with the same exit code 2 as an
  // unknown option.
  EXPECT_EQ(run("--listen").status, 2);
  // No key anywhere.
  CliRun nokey = run("--no-view", "env -u MORVIA_ACCESSKEY -u accesskey");
  // Both variables are unset for the child, so a key in the environment of whoever runs the tests
  // cannot change the outcome.
  EXPECT_EQ(nokey.status, 2);
  EXPECT_NE(nokey.out.find("no access key"), std::string::npos);
  EXPECT_EQ(run("keygen").status, 2);
  EXPECT_EQ(run("keygen --pcode 0").status, 2);
}

TEST(CollectorCli, KeygenMakesKeysForTheProject) {
  testing::TempDir dir;
  std::ofstream(dir.File("secret")) << "  my project secret\n";
  CliRun made = run("keygen --pcode 31337 --secret-file " + dir.File("secret"));
  ASSERT_EQ(made.status, 0) << made.out;
  // Only the first output line is parsed as the key. The secret file held leading spaces and a
  // newline, and the check below expects both gone while the inner spaces stay.
  const crypto::AccessKey key = crypto::Parse(made.out.substr(0, made.out.find('\n')));
  EXPECT_EQ(key.pcode, 31337);
  EXPECT_EQ(std::string(key.secret.begin(), key.secret.end()), "my project secret");

  ASSERT_EQ(run("keygen --pcode 5 --out " + dir.File("key")).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("key").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the owner alone may
  // read the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string line;
  std::getline(std::ifstream(dir.File("key")), line);
  const crypto::AccessKey random = crypto::Parse(line);
  EXPECT_EQ(random.pcode, 5);
  EXPECT_EQ(random.secret.size(), 16u);

  // An existing file is never overwritten (nor written through a link).
  ASSERT_EQ(::chmod(dir.File("key").c_str(), 0644), 0);
  // The mode was just widened to 0644, so a run that replaced the file or reset its mode would
  // show below as 0600, even if it then failed.
  EXPECT_EQ(run("keygen --pcode 6 --out " + dir.File("key")).status, 2);
  std::string again;
  std::getline(std::ifstream(dir.File("key")), again);
  EXPECT_EQ(again, line);
  ASSERT_EQ(::stat(dir.File("key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The link points to a file that does not exist. Creating the key through the link would bring
  // "victim" into being, which the last check would notice.
  ASSERT_EQ(::symlink(dir.File("victim").c_str(), dir.File("link").c_str()), 0);
  EXPECT_EQ(run("keygen --pcode 6 --out " + dir.File("link")).status, 2);
  EXPECT_FALSE(std::ifstream(dir.File("victim")).good());
}

// A real agent session against the real collector: packs become JSON lines,
// and a "get" for tag rules is answered from the rule file.
TEST(CollectorCli, AnswersTagRuleRequestsAndRecordsEveryPack) {
  testing::TempDir dir;
  std::ofstream(dir.File("rules.yaml")) << "processRegEx: ['^java']\nappNameDefault: host_tag\n";
  testing::CollectorProcess collector(dir.Path(), testing::TestAccessKey(), testing::FreePort(),
                                      {"--rules", dir.File("rules.yaml")});
  collector.Start();
  auto log = std::make_shared<testing::CaptureLogger>();
  auto mgr = testing::NewManager(log, {collector.Address()});
  ASSERT_TRUE(mgr->StartNet().ok());

  auto get = std::make_shared<pack::ParamPack>();
  get->Pcode = testing::kPcode;
  get->Oid = mgr->GetSecurityMaster().OID();
  get->Id = 600;
  get->PutString("cmd", "get");
  ASSERT_TRUE(mgr->Send(secure::NET_SECURE_HIDE, get, true));
  auto log1 = pack::NewLogSinkPack();
  log1->Category = "#tcp_outbound_session_state";
  log1->Fields->PutString("pid", "4711");
  ASSERT_TRUE(mgr->SendProfile(secure::NET_SECURE_HIDE, std::move(log1), true));

  auto answer = mgr->RecvBuffer().GetTimeout(10000);
  ASSERT_TRUE(answer.has_value());
  // param points into the pack that answer owns, so answer has to outlive its use.
  auto* param = dynamic_cast<pack::ParamPack*>(answer->get());
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->Id, 600);
  auto data = param->GetMap("data");
  ASSERT_NE(data, nullptr);
  // The rule file sets just two of these sections. The answer still carries all seven, in this
  // order.
  EXPECT_EQ(data->Keys(),
            (std::vector<std::string>{"processRegEx", "processWhiteList", "processBlackList", "processType",
                                      "appName", "appNameDefault", "untagOption"}));
  EXPECT_EQ(data->GetString("appNameDefault"), "host_tag");

  // The collector writes from another process, so the test polls its output. The "get" went out
  // before the log pack and was already answered, so both can be looked up once the log pack
  // appears.
  ASSERT_TRUE(testing::Eventually([&] { return !collector.PacksOf("LogSinkPack").empty(); }));
  struct stat st {};
  ASSERT_EQ(::stat(collector.OutputPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds command lines
  const auto gets = collector.PacksOf("ParamPack");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0]["params"]["cmd"], "get");
  EXPECT_EQ(collector.PacksOf("LogSinkPack")[0]["fields"]["pid"], "4711");

  mgr->Stop();
  EXPECT_EQ(WEXITSTATUS(collector.Signal(SIGTERM)), 0);
  EXPECT_NE(collector.Stderr().find("agent test-agent"), std::string::npos);
  EXPECT_NE(collector.Stderr().find("stopped"), std::string::npos);
}

TEST(CollectorCli, RefusesAgentsOfAnotherProject) {
  testing::TempDir dir;
  // The collector gets a key for project 9 with a secret of sixteen bytes of value 1, unlike the
  // agent's.
  const std::string otherKey = MakeAccessKey(9, io::Bytes(16, 1));
  testing::CollectorProcess collector(dir.Path(), otherKey, testing::FreePort());
  collector.Start();
  auto log = std::make_shared<testing::CaptureLogger>();
  auto mgr = testing::NewManager(log, {collector.Address()});
  // StartNet runs on its own thread while the test watches the log. Stop comes before join, so
  // that a start still under way is told to end.
  std::thread starter([&] { (void)mgr->StartNet(); });
  // Two entries are awaited, so the refusal is seen to hold beyond a first attempt.
  ASSERT_TRUE(testing::Eventually([&] { return log->Count("MV172") >= 2; }));
  EXPECT_FALSE(mgr->GetTcpSession().IsConnected());
  mgr->Stop();
  starter.join();
  EXPECT_NE(collector.Stderr().find("refused key exchange"), std::string::npos);
}

}  // namespace
}  // namespace morvia::collector
