/*
 * Runs the agent's start-up with its outside effects replaced through BootDeps: configuration,
 * cluster lookup, network start, the eBPF mode and the paths of the system files. Settings are
 * first turned into a server list and typed options. A boot lacking a needed setting returns null
 * before the network starts; a complete one starts the network, then the eBPF mode, and returns
 * the filled environment.
 */
#include "npm/boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "lib/logger/logger.h"
#include "npm/run_state.h"
#include "util/procinfo/proc_fs.h"

namespace morvia::npm {
namespace {

namespace fs = std::filesystem;

// Configuration held in a map that tests edit directly. An absent key reads as an empty string,
// the same as a key set to nothing.
class MapConfig : public config::Config {
 public:
  std::string GetValue(const std::string& key) const override {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  std::map<std::string, std::string> values;
};

// Keeps every entry as "[id] text" so tests can look for lines.
class RecordingLogger : public logger::Logger {
 public:
  void SetLevel(int) override {}
  std::string all;

 protected:
  // Accepting all entries, whatever their kind or level, lets a test also prove that some text was
  // not logged.
  bool Accept(logger::EntryKind, std::string_view) override { return true; }
  void Write(logger::EntryKind, std::string_view id, std::string_view text) override {
    all += "[" + std::string(id) + "] " + std::string(text) + "\n";
  }
};

TEST(Boot, ServerListAndIntervalMapping) {
  EXPECT_EQ(ServerList("a/b", 6600), (std::vector<std::string>{"a:6600", "b:6600"}));
  // Empty parts between slashes are kept as entries with an empty host, so two trailing slashes
  // add two.
  EXPECT_EQ(ServerList("a//", 1), (std::vector<std::string>{"a:1", ":1", ":1"}));
  MapConfig c;
  util::Env env(false, "", nullptr);
  // Only 3 and 1 select shorter intervals here, 15 and 5 seconds. The other inputs, including
  // unreadable and empty ones, end at 60.
  for (auto [opt, secs] : std::vector<std::pair<std::string, int>>{
           {"0", 60}, {"6", 60}, {"7", 60}, {"x", 60}, {"3", 15}, {"1", 5}, {"", 60}}) {
    c.values["intervalOption"] = opt;
    // The same environment is filled again on each turn, so a later call must overwrite the
    // interval stored before.
    FillOptions(env, c, "0.5.4");
    EXPECT_EQ(env.GetIntOption("intervalTime"), secs) << opt;
  }
  c.values["cmdlineMaxLen"] = "-5";
  FillOptions(env, c, "0.5.4");
  // A negative length passes through unchanged; FillOptions does not clamp it.
  EXPECT_EQ(env.GetIntOption("cmdlineMaxLen"), -5);
  EXPECT_EQ(env.GetIntOption("session_merge"), 1);
  EXPECT_EQ(env.GetStringOption("foldVer"), "Linux_0.5.4");
  EXPECT_EQ(env.GetStringOption("portList"), "*");
  EXPECT_TRUE(env.GetBoolOption("tcpTrace"));
  EXPECT_EQ(env.GetIntOption("never stored"), 0);
}

TEST(Boot, MissingSettingsStopTheBootWithoutShowingTheKey) {
  auto cfg = std::make_shared<MapConfig>();
  // The key is present but the server host is not, so the boot must stop. The log may say that the
  // key is set, but must not contain its value.
  cfg->values["accesskey"] = "secret-key-value";
  auto log = std::make_shared<RecordingLogger>();
  BootDeps deps;
  deps.config = cfg;
  bool netStarted = false;
  deps.startNet = [&](auto, auto&, auto&, auto&) {
    netStarted = true;
    return result::Status::Ok();
  };
  EXPECT_EQ(BootNPMAgent("0.5.4", "abc", log, deps), nullptr);
  EXPECT_FALSE(netStarted);
  EXPECT_NE(log->all.find("Config Error - accessKey : (set), morvia.server.host : "), std::string::npos)
      << log->all;
  EXPECT_EQ(log->all.find("secret-key-value"), std::string::npos);
}

TEST(Boot, FullBootStartsNetThenHarvestOnSupportedKernel) {
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  char tmpl[] = "/tmp/morvia-boot-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // boot reads it. The third word is the release expected later as the kernel option.
  std::ofstream(dir / "version") << "Linux version 6.1.0-58-amd64 (x) #1 SMP\n";
  std::ofstream(dir / "os-release") << "ID=debian\n";
  auto cfg = std::make_shared<MapConfig>();
  cfg->values = {{"accesskey", "x"}, {"morvia.server.host", "a/b"}, {"net_udp_port", "7000"}};
  auto log = std::make_shared<RecordingLogger>();
  std::vector<std::string> order;
  BootDeps deps;
  deps.config = cfg;
  // A failed cluster lookup does not stop the boot: its text is logged and the environment is
  // marked as outside Kubernetes.
  deps.newResourceMap = []() -> result::Result<bool> { return result::Error{"not in a cluster"}; };
  deps.startNet = [&](auto, auto&, const std::vector<std::string>& servers, auto&) {
    order.push_back("net " + servers[0] + " " + servers[1]);
    return result::Status::Ok();
  };
  deps.runBPFMode = [&](auto env, int64_t, auto) {
    order.push_back("bpf " + env->GetStringOption("kernel"));
  };
  deps.procVersionPath = [&] { return (dir / "version").string(); };
  deps.osReleasePath = [&] { return (dir / "os-release").string(); };
  // Adding a variable can move the environ array, so the pointer is kept for comparison after the
  // boot.
  char** const environment = environ;
  auto env = BootNPMAgent("0.5.4", "abc", log, deps);
  ASSERT_NE(env, nullptr);
  // One list records both hooks, which checks their order as well as their arguments: the
  // configured port 7000 is joined to both hosts.
  EXPECT_EQ(order, (std::vector<std::string>{"net a:7000 b:7000", "bpf 6.1.0-58-amd64"}));
  // Set for the readers without an environment write, which would race the
  // threads already running.
  EXPECT_EQ(procinfo::HostProc(), "/proc");
  EXPECT_EQ(environ, environment);
  // This holds only if the test process itself is started without HOST_PROC.
  EXPECT_EQ(std::getenv("HOST_PROC"), nullptr);
  EXPECT_FALSE(env->GetIsK8S());
  EXPECT_TRUE(GetRunState().isRun.load());
  EXPECT_NE(log->all.find("[Main - no k8s] not in a cluster"), std::string::npos);
  EXPECT_NE(log->all.find("[Main - Run Mode] eBPF MOD OK."), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvia::npm
