// The Debian package: built from the agent of this tree, inspected, installed
// into a scratch root with its maintainer scripts, and run from there as its
// systemd unit says against the real local collector.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "deploy/deploy_fixture.h"
#include "support/eventually.h"

namespace morvia::deploytest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Builds the package once for the whole suite and shares it through static members, since every
// test only reads it. A failed build leaves deb_ empty; SetUp then fails each test with the
// build's output instead of letting it run against a missing file.
class DebPackage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    out_ = new ScratchDir;
    auto r = deploytest::Run(
        {"bash", (DeployDir() / "debian/build-deb.sh").string(), AgentBinary(), out_->Path().string()});
    buildOutput_ = new std::string(r.output);
    if (r.status == 0) {
      std::istringstream lines(r.output);
      // Each line overwrites the one before, so the script has to print the package path last,
      // with nothing after it.
      for (std::string l; std::getline(lines, l);) deb_ = l;  // the last line names the package
    }
  }
  static void TearDownTestSuite() {
    delete out_;
    delete buildOutput_;
  }
  void SetUp() override { ASSERT_TRUE(fs::exists(deb_)) << *buildOutput_; }

  static std::string field(const std::string& name) {
    auto r = deploytest::Run({"dpkg-deb", "-f", deb_, name});
    EXPECT_EQ(r.status, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }

  static std::string agentVersion() {
    auto r = deploytest::Run({AgentBinary(), "-v"});
    const auto at = r.output.find("Version: ");
    // The 9 is the length of "Version: ". For "Version: 1.2.3" at the start of the output, the
    // newline is at index 14, and 14 - 0 - 9 gives the 5 characters of "1.2.3".
    return r.output.substr(at + 9, r.output.find('\n', at) - at - 9);
  }

  static inline ScratchDir* out_ = nullptr;
  static inline std::string* buildOutput_ = nullptr;
  static inline std::string deb_;
};

TEST_F(DebPackage, ControlFieldsAndDependsThatExist) {
  EXPECT_EQ(field("Package"), "morvia-vozi");
  EXPECT_EQ(field("Version"), agentVersion());
  EXPECT_EQ(field("Architecture"), "amd64");
  EXPECT_EQ(fs::path(deb_).filename(), "morvia-vozi_" + agentVersion() + "_amd64.deb");
  const std::string depends = field("Depends");
  for (const char* lib : {"libbpf1", "libpcap0.8", "libyaml-cpp0.7", "libre2-9", "libssl3",
                          "zlib1g", "libcurl4", "libfmt9", "libgoogle-perftools4", "libc6", "libstdc++6"}) {
    EXPECT_THAT(depends, HasSubstr(lib));
  }
  // Every package named (alternatives included) is one apt knows.
  std::set<std::string> names;
  std::istringstream in(depends);
  // Commas separate the dependencies, bars the alternatives, and the first word of each
  // alternative is the package name. So "libc6 (>= 2.34), a | b" yields libc6, a and b, with the
  // version constraint dropped.
  for (std::string item; std::getline(in, item, ',');) {
    std::istringstream alts(item);
    for (std::string alt; std::getline(alts, alt, '|');) {
      std::istringstream words(alt);
      std::string name;
      words >> name;
      // A -dev package serves compiling and linking; a dependency on one would pull headers onto
      // machines that only run the agent.
      EXPECT_EQ(name.find("-dev"), std::string::npos) << name;
      names.insert(name);
    }
  }
  EXPECT_THAT(UnknownToApt(names), IsEmpty());
}

TEST_F(DebPackage, ContentsModesConffilesAndChecksums) {
  auto contents = deploytest::Run({"dpkg-deb", "--contents", deb_});
  ASSERT_EQ(contents.status, 0) << contents.output;
  struct Want {
    const char* perms;
    const char* path;
  };
  for (const Want& w : {Want{"-rwxr-xr-x root/root", "./usr/sbin/morvia-vozi"},
                        Want{"-rw-r--r-- root/root", "./lib/systemd/system/morvia-vozi.service"},
                        Want{"-rw------- root/root", "./etc/morvia-vozi/morvia.conf"},
                        Want{"-rw-r--r-- root/root", "./usr/share/doc/morvia-vozi/examples/tagrule.yaml"}}) {
    std::istringstream lines(contents.output);
    bool found = false;
    for (std::string l; std::getline(lines, l);) {
      // In the listing the mode and owner come first and the path last. The space in front of the
      // path forces a match of the whole last field, so a longer path with the same ending is not
      // taken for it.
      if (l.size() > std::string(w.path).size() && l.ends_with(std::string(" ") + w.path)) {
        found = true;
        EXPECT_EQ(l.rfind(w.perms, 0), 0u) << l;
      }
    }
    EXPECT_TRUE(found) << w.path;
  }

  ScratchDir x;
  // -R unpacks the files together with the control data, which lands in a DEBIAN directory beside
  // them.
  ASSERT_EQ(deploytest::Run({"dpkg-deb", "-R", deb_, x.Path().string()}).status, 0);
  // tagrule.yaml is not a conffile: the package ships it as an example only, and the copy below
  // /etc appears during installation, as the next test checks.
  EXPECT_EQ(ReadFile(x.Path() / "DEBIAN/conffiles"), "/etc/morvia-vozi/morvia.conf\n");
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    // With -n the shell only parses the script, so nothing in it is executed on this machine.
    EXPECT_EQ(deploytest::Run({"sh", "-n", (x.Path() / "DEBIAN" / script).string()}).status, 0) << script;
  }
  // The paths in md5sums are relative to the package root, hence the cd first.
  auto sums =
      deploytest::Run({"sh", "-c", "cd '" + x.Path().string() + "' && md5sum --quiet -c DEBIAN/md5sums"});
  EXPECT_EQ(sums.status, 0) << sums.output;
  // md5sum -c vouches only for the files on the list, so a list without the agent would pass the
  // check above.
  EXPECT_THAT(ReadFile(x.Path() / "DEBIAN/md5sums"), HasSubstr("usr/sbin/morvia-vozi"));
  EXPECT_EQ(ReadFile(x.Path() / "lib/systemd/system/morvia-vozi.service"),
            ReadFile(DeployDir() / "systemd/morvia-vozi.service"));
}

// A dpkg database below root; maintainer scripts run without chroot and see
// the root in DPKG_ROOT.
CommandResult dpkgIn(const fs::path& root, std::vector<std::string> args) {
  std::vector<std::string> argv{"dpkg", "--root=" + root.string(), "--force-script-chrootless",
                                "--force-not-root", "--log=/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return deploytest::Run(argv);
}

bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit) {
  return testsupport::Eventually(ok, limit, std::chrono::milliseconds(200));
}

// Follows an operator's path in order: install, configure, start the collector, start the agent as
// the unit describes, wait for its ping, stop both, purge. Each stage uses the files the one
// before it left in the scratch root, so the steps cannot be reordered.
TEST_F(DebPackage, InstalledAgentRunsAsItsUnitSaysAndReportsToTheCollector) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the private /run of the agent";
  // Tries the same kinds of namespace that the agent is started in later. Containers often forbid
  // them, and there the test is skipped, not failed.
  if (deploytest::Run({"unshare", "--mount", "--pid", "--fork", "--mount-proc", "true"}).status != 0)
    GTEST_SKIP() << "no mount and pid namespaces here";

  ScratchDir scratch;
  const fs::path R = scratch.Path() / "root";
  // dpkg does not create its database in an empty root, so the directories and an empty status
  // file have to exist before the first call.
  for (const char* d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"})
    fs::create_directories(R / d);
  WriteFile(R / "var/lib/dpkg/status", "");
  WriteFile(R / "var/lib/dpkg/available", "");

  // No library packages in the scratch database: those are the host's.
  auto inst = dpkgIn(R, {"--force-depends", "-i", deb_});
  ASSERT_EQ(inst.status, 0) << inst.output;
  EXPECT_THAT(inst.output, HasSubstr("set accesskey and morvia.server.host"));
  struct stat st {};
  ASSERT_EQ(::stat((R / "var/lib/morvia-vozi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((R / "etc/morvia-vozi/morvia.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The rules file was not unpacked to this place, so finding it here, equal to the example, shows
  // that the installation put it there.
  EXPECT_EQ(ReadFile(R / "etc/morvia-vozi/tagrule.yaml"), ReadFile(DeployDir() / "conf/tagrule.yaml"));

  // The operator's part: a key, the collector, and the paths moved into the root.
  const std::string collector = CollectorBinary();
  const fs::path keyFile = scratch.Path() / "accesskey";
  // Both ends get the same key: the collector reads this file, and its first line goes into the
  // agent's configuration. The number 4711 is looked for again in the packs received.
  auto key = deploytest::Run({collector, "keygen", "--pcode", "4711", "--out", keyFile.string()});
  ASSERT_EQ(key.status, 0) << key.output;
  std::string accessKey = ReadFile(keyFile);
  accessKey = accessKey.substr(0, accessKey.find('\n'));
  const int port = FreeLoopbackPort();
  {
    std::string conf = ReadFile(R / "etc/morvia-vozi/morvia.conf");
    // The text is appended directly, so the shipped file has to end in a newline; otherwise
    // accesskey would be glued to its last line.
    conf += "accesskey=" + accessKey +
            "\nmorvia.server.host=127.0.0.1\nnet_udp_port=" + std::to_string(port) +
            "\ntagRuleConfig=" + (R / "etc/morvia-vozi/tagrule.yaml").string() + "\n";
    WriteFile(R / "etc/morvia-vozi/morvia.conf", conf);
  }

  const fs::path packs = scratch.Path() / "packs.jsonl";
  Background coll({collector, "--listen", "127.0.0.1:" + std::to_string(port), "--key-file", keyFile.string(),
                   "--output", packs.string(), "--no-view"},
                  {}, scratch.Path() / "collector.log");

  // ExecStart, Environment and WorkingDirectory of the installed unit, below the root.
  const Ini unit = ParseIni(ReadFile(R / "lib/systemd/system/morvia-vozi.service"));
  const auto& svc = unit.at("Service");
  std::map<std::string, std::string> env;
  for (const auto& line : svc.at("Environment")) {
    const auto eq = line.find('=');
    std::string value = line.substr(eq + 1);
    // Only absolute paths are moved below the scratch root; other values pass unchanged. The split
    // is at the first '=', so a value may itself contain one.
    env[line.substr(0, eq)] = value.starts_with("/") ? (R.string() + value) : value;
  }
  // The whole ExecStart entry becomes a single file name for the shell's exec "$0", so this test
  // relies on the unit naming the program without arguments.
  const std::string exec = R.string() + svc.at("ExecStart").back();
  const std::string workdir = R.string() + svc.at("WorkingDirectory").back();
  // The supervisor's keepalive socket is a fixed path in /run: give it a private
  // /run so that it meets no other agent of this machine; the pid namespace
  // takes the worker down with it.
  Background agent({"unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c",
                    "mount -t tmpfs tmpfs /run && cd \"$1\" && exec \"$0\"", exec, workdir},
                   env, scratch.Path() / "agent.out");

  // The two strings are searched for anywhere in the output file, not within one record. Until the
  // collector has created the file the condition is just false, and polling goes on for up to 45
  // seconds.
  const bool pinged = waitFor(
      [&] {
        if (!fs::exists(packs)) return false;
        const std::string got = ReadFile(packs);
        return got.find("\"type\":\"SMPingPack\"") != std::string::npos &&
               got.find("\"pcode\":4711") != std::string::npos;
      },
      std::chrono::seconds(45));
  // Has to come before Stop, since it asks whether the agent survived on its own up to this point.
  EXPECT_TRUE(agent.Running()) << ReadFile(scratch.Path() / "agent.out");
  agent.Stop(SIGKILL, 5000);
  coll.Stop(SIGTERM, 5000);
  // The result is judged only after both processes were stopped, so a missing ping still ends
  // them, and the logs printed here are complete.
  EXPECT_TRUE(pinged) << "collector log:\n"
                      << ReadFile(scratch.Path() / "collector.log") << "\nagent output:\n"
                      << ReadFile(scratch.Path() / "agent.out");

  // Both roles logged into the home the unit names.
  bool supervisorLog = false, workerLog = false;
  // Seeing a log from each role shows that the supervisor really started a worker and that both
  // write below the home directory.
  for (const auto& e : fs::directory_iterator(R / "var/lib/morvia-vozi/logs")) {
    supervisorLog |= e.path().filename().string().starts_with("NPM-AGENT-SUPERVISOR-npm-");
    workerLog |= e.path().filename().string().starts_with("NPM-AGENT-WORKER-npm-");
  }
  EXPECT_TRUE(supervisorLog);
  EXPECT_TRUE(workerLog);

  // Purge leaves nothing of the agent behind.
  auto purge = dpkgIn(R, {"-P", "morvia-vozi"});
  ASSERT_EQ(purge.status, 0) << purge.output;
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(R); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), R).string();
    if (rel == "var/lib/dpkg") {
      // dpkg's own database outlives a purge. Without this call the iterator would descend into it
      // and report its files as leftovers.
      it.disable_recursion_pending();
      continue;
    }
    // These two stay because they are the parents of the database; any other path that remains,
    // even an empty directory, counts as left behind.
    if (rel != "var" && rel != "var/lib") left.push_back(rel);
  }
  // gtest evaluates the streamed message only on failure, so front() is not called on an empty
  // list.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace morvia::deploytest
