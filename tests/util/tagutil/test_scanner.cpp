/*
 * Tests how a Scanner turns a process id into a record of name, language, tag, type, application
 * and host. ProcessScan reads the process under the proc root, derives the tag from the name, then
 * type and application from the rules set beforehand, and caches the record by process id. Real
 * child processes cover language and naming, while made-up proc trees supply cgroups and start
 * times that a test cannot choose for a live process. Records are reused, so ResetCache comes
 * between scans of one process that must be described afresh.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "util/procinfo/child.h"
#include "util/tagutil/line_logger.h"
#include "util/tagutil/language.h"
#include "util/tagutil/scanner.h"

using namespace morvia;
using namespace morvia::tagutil;
using morvia::testing::LineLogger;
using morvia::testing::Child;
namespace fs = std::filesystem;

namespace {

// A directory that is removed with its contents at the end of the scope. Tests declare it before
// the scanners and child processes that use it, so it is destroyed after them.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/mv_scanner_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path Script(const std::string& name, const std::string& body) const {
    fs::path p = path / name;
    // The temporary stream closes at the end of the statement, so the content is written out
    // before a process runs the file.
    std::ofstream(p) << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};

// Scans as outside a cluster, with a logger of its own. A failed scan is recorded with EXPECT and
// returned as nullptr, because the ASSERT macros work only in functions that return void.
Scanner::Record scan(Scanner& s, pid_t pid, const std::string& port = "80") {
  LineLogger log;
  auto r = s.ProcessScan(pid, "node1", "10.0.0.1", port, false, nullptr, log);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : nullptr;
}

// A stand-in for the cluster index, which needs a Kubernetes API server.
class FakeCluster : public ResourceLookup {
 public:
  std::map<std::string, K8sResource> pods, containers;
  // Gives a copy of the entry, or nullopt for a uid that is not in the map.
  std::optional<K8sResource> GetPod(const std::string& uid) const override {
    auto it = pods.find(uid);
    return it == pods.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<K8sResource> GetContainer(const std::string& id) const override {
    auto it = containers.find(id);
    return it == containers.end() ? std::nullopt : std::optional(it->second);
  }
};

}  // namespace

// The argument after -jar is the name as written, path included. After -cp or -classpath one
// argument is skipped and the next is the name. With none of these options, or when the arguments
// end too early, the name stays java.
TEST(JavaName, FromArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string name;
  };
  const Case cases[] = {
      {{"java"}, "java"},
      {{"java", "-jar", "x.jar"}, "x.jar"},
      {{"/usr/bin/java", "-Xmx1g", "-jar", "/opt/app.jar", "--port", "80"}, "/opt/app.jar"},
      {{"java", "-cp", "lib/*", "com.example.Main"}, "com.example.Main"},
      {{"java", "-classpath", "a.jar", "com.x.Main"}, "com.x.Main"},  // the class path is skipped
      {{"java", "-cp", "a.jar", "com.x.Main", "arg"}, "com.x.Main"},
      {{"java", "-Dx=1", "Main"}, "java"},  // no class path option: a bare class is ignored
      {{"java", "-cp"}, "java"},
  };
  for (const auto& c : cases) EXPECT_EQ(JavaName(c.args), c.name) << c.args.back();
}

// The limit counts bytes, not characters, and a limit of 0 or below stands for 256.
TEST(CmdlineCut, Utf8Boundary) {
  EXPECT_EQ(CutCmdline(std::string(300, 'a'), 256).size(), 256u);
  EXPECT_EQ(CutCmdline(std::string(300, 'a'), 0).size(), 256u);
  EXPECT_EQ(CutCmdline(std::string(300, 'a'), -5).size(), 256u);
  EXPECT_EQ(CutCmdline("short", 256), "short");
  // Byte 256 continues "é" (255..256): the cut moves back to 255.
  EXPECT_EQ(CutCmdline(std::string(255, 'a') + "é" + "zz", 256), std::string(255, 'a'));
  // A four-byte character over the limit goes as a whole.
  EXPECT_EQ(CutCmdline("ab😀cd", 4), "ab");
  // ab takes 2 bytes and the emoji 4, so a limit of 6 falls right behind it and nothing has to
  // move back.
  EXPECT_EQ(CutCmdline("ab😀cd", 6), "ab😀");
}

TEST(Scanner, LanguagesOfRealProcesses) {
  TempDir dir;
  fs::path script = dir.Script("myjob.sh", "#!/bin/bash\nsleep 100\n:\n");
  fs::path py = dir.Script("serve.py", "import time\ntime.sleep(100)\n");
  // The copy is named gofixture whatever the built binary is called, which fixes the process name
  // expected below.
  fs::path go = dir.path / "gofixture";
  fs::copy_file(GO_FIXTURE, go);

  struct Case {
    std::vector<std::string> argv;
    std::string comm, name, language, addInfo;
  };
  // The ':' after sleep gives the shell something left to do, so it cannot replace itself with
  // sleep and keeps its own name and executable. A script started by its path runs under the
  // script's name, while a Python process is named by its script only if it still bears the
  // interpreter's name.
  const std::vector<Case> cases = {
      {{"/bin/sleep", "100"}, "sleep", "sleep", "c/c++", ""},
      {{"/bin/bash", "-c", "sleep 100; :"}, "bash", "bash", "c/c++", ""},
      {{script.string()}, "myjob.sh", "myjob.sh", "bash script", ""},
      {{"/usr/bin/python3", py.string()}, "python3", "serve.py", "python", ""},
      // Renamed, but its executable is Python's.
      {{"/usr/bin/python3", "-c",
        "import ctypes,time; ctypes.CDLL(None).prctl(15, b'worker', 0, 0, 0); time.sleep(100)"},
       "worker", "worker", "python", ""},
      {{go.string()}, "gofixture", "gofixture", "go", "gin"},
  };
  Scanner s("/proc");
  for (const auto& c : cases) {
    Child child(c.argv, c.comm);
    ASSERT_TRUE(child.Running()) << c.comm;
    auto r = scan(s, child.Pid());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Pid, child.Pid());
    EXPECT_EQ(r->ProcessName, c.name) << c.comm;
    EXPECT_EQ(r->LanguageType, c.language) << c.comm;
    EXPECT_EQ(r->AddInfoType, c.addInfo) << c.comm;
    // No patterns and no type rules are set, so tag and type both repeat the process name.
    EXPECT_EQ(r->ProcessTagName, c.name);
    EXPECT_EQ(r->ProcessType, c.name);
    EXPECT_EQ(r->HostName, "node1");
    EXPECT_EQ(r->AppName, "node1");  // empty default: the host tag
  }
}

#ifdef JAVA_BIN
TEST(Scanner, JavaProcessesAreNamedByJarOrMainClass) {
  const std::string opts[] = {"-Xmx32m", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"};
  struct Case {
    std::vector<std::string> argv;
    std::string name, addInfo;
  };
  // With -jar the additional info here is kafka followed by the jar path; with a class path it
  // repeats the main class. The JVM options in front must not be taken for the name.
  const Case cases[] = {
      {{JAVA_BIN, opts[0], opts[1], opts[2], "-jar", JAVA_JAR}, JAVA_JAR, std::string("kafka") + JAVA_JAR},
      {{JAVA_BIN, opts[0], opts[1], opts[2], "-cp", JAVA_CLASSES, "com.x.Main"}, "com.x.Main", "com.x.Main"},
      {{JAVA_BIN, opts[0], opts[1], opts[2], "-classpath", JAVA_JAR, "com.x.Main"}, "com.x.Main", "com.x.Main"},
  };
  Scanner s("/proc");
  for (const auto& c : cases) {
    Child java(c.argv, "java");
    ASSERT_TRUE(java.Running());
    auto first = scan(s, java.Pid());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ProcessName, c.name);
    EXPECT_EQ(first->LanguageType, "java");
    EXPECT_EQ(first->AddInfoType, c.addInfo);
    // The stored name is not "java", so each scan builds a new record.
    auto second = scan(s, java.Pid());
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(second->ProcessName, c.name);
  }
}
#endif

TEST(Scanner, CacheCommandLineAndPlaceholder) {
  Scanner s("/proc");
  std::string prefix = "/bin/sh -c sleep 100; : ";
  // The prefix is 24 bytes long, so 231 times 'a' fills the line up to 255 bytes and the two bytes
  // of "é" straddle the default limit of 256. The cut has to move back and leave 255 bytes.
  std::string arg = std::string(255 - prefix.size(), 'a') + "é" + std::string(50, 'b');
  Child c({"/bin/sh", "-c", "sleep 100; :", arg}, "sh");
  ASSERT_TRUE(c.Running());
  auto a = scan(s, c.Pid(), "80");
  EXPECT_EQ(a->CmdLine, prefix + std::string(255 - prefix.size(), 'a'));
  // Cached per process id: a later session's port does not rebuild it.
  auto b = scan(s, c.Pid(), "81");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(s.CachedCount(), 1u);
  s.ResetCache();
  // a still holds the first record, so a newly built one cannot have the same address.
  EXPECT_NE(scan(s, c.Pid()).get(), a.get());

  // With the first setting false, the command line is left empty whatever the limit.
  s.SetCmdline({false, 256});
  s.ResetCache();
  EXPECT_EQ(scan(s, c.Pid())->CmdLine, "");
  // "/bin/sh -c" is exactly 10 bytes, so the cut falls before the next space.
  s.SetCmdline({true, 10});
  s.ResetCache();
  EXPECT_EQ(scan(s, c.Pid())->CmdLine, "/bin/sh -c");

  pid_t gone = c.Pid();
  c.Stop();
  // The scan above left a record for this id in the cache, and it must not be served once the
  // process has ended. The scan still succeeds, with a placeholder whose id is -1 and whose
  // application follows the default rule.
  auto t = scan(s, gone);
  EXPECT_EQ(t->Pid, -1);
  EXPECT_EQ(t->ProcessName, "Temporary Process");
  EXPECT_EQ(t->ProcessTagName, "Temporary Process");
  EXPECT_EQ(t->ProcessType, "Temporary Process");
  EXPECT_EQ(t->AppName, "node1");
  EXPECT_EQ(t->HostName, "");
  // The flag says whether the host is in a cluster; if so, the host tag gets the node form, and
  // the application takes it over.
  auto k = s.ReturnTemporaryProcess("node1", true);
  EXPECT_EQ(k->AppName, "node1[default][node]");
  // Under process_type the application is the placeholder's own type, hence the same text.
  s.SetAppNames({}, "process_type");
  EXPECT_EQ(s.ReturnTemporaryProcess("node1", true)->AppName, "Temporary Process");
  s.SetAppNames({}, "fixed-app");
  EXPECT_EQ(s.ReturnTemporaryProcess("node1", false)->AppName, "fixed-app");
}

TEST(Scanner, TagNameTypeAndLists) {
  Scanner s("/proc");
  ASSERT_TRUE(s.SetTagRegex({"nginx", "redis"}));
  // A match reduces the whole name to nginx; a name that no pattern fits is its own tag.
  EXPECT_EQ(s.TagName("nginx: worker process"), "nginx");
  EXPECT_EQ(s.TagName("postgres"), "postgres");
  // The table is written from type to tags, while TypeOf looks from tag to type. A tag found
  // neither here nor among the built-in keywords is its own type.
  s.SetMappingTableProcessType({{"webserver", {"nginx"}}, {"mq", {"kafka"}}});
  EXPECT_EQ(s.TypeOf("nginx"), "webserver");
  EXPECT_EQ(s.TypeOf("kafka"), "mq");      // a rule overrides a built-in keyword
  EXPECT_EQ(s.TypeOf("spring"), "spring");  // built-in
  EXPECT_EQ(s.TypeOf("other"), "other");
  // A pattern whose leftmost match is empty does not count.
  ASSERT_TRUE(s.SetTagRegex({"x*", "nginx"}));
  EXPECT_EQ(s.TagName("nginx"), "nginx");
  std::string err;
  // A pattern that does not compile makes the call return false and fill err. The earlier patterns
  // do not survive it: the next check gets "nginx: worker" back whole, where the old nginx pattern
  // would have shortened it.
  EXPECT_FALSE(s.SetTagRegex({"(unclosed"}, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(s.TagName("nginx: worker"), "nginx: worker");

  struct Case {
    std::vector<std::string> white, black;
    std::string tag;
    std::string error;  // empty: admitted
  };
  // Patterns need to match only a part of the tag, so ngin admits nginx. A white list that was
  // given but has no valid pattern refuses the tag, whereas a black list without one lets it pass.
  // A tag on both lists is refused by the black list.
  const Case cases[] = {
      {{}, {}, "anything", ""},
      {{"ngin"}, {}, "nginx", ""},
      {{"ngin"}, {}, "redis", "Check White List : redis"},
      {{"z*"}, {}, "nginx", "Check White List : nginx"},  // only an empty match
      {{"(bad"}, {}, "nginx", "Check White List : nginx"},
      {{}, {"red", "mem"}, "redis", "Check Black List : redis"},
      {{}, {"(bad"}, "redis", ""},  // an invalid black list is dropped
      {{"nginx"}, {"nginx"}, "nginx", "Check Black List : nginx"},
  };
  for (const auto& c : cases) {
    // Both lists are replaced on each round, so no case inherits patterns from the one before.
    s.SetProcessList(c.white, c.black);
    auto st = s.CheckLists(c.tag);
    EXPECT_EQ(st.ok() ? "" : st.error().message, c.error) << c.tag;
  }

  // A real process on the black list is an error and is not cached.
  Child sleeper({"/bin/sleep", "100"}, "sleep");
  s.SetProcessList({}, {"sle"});
  s.ResetCache();
  LineLogger log;
  // Called directly because the scan helper would count the expected error as a test failure.
  auto r = s.ProcessScan(sleeper.Pid(), "node1", "", "", false, nullptr, log);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Check Black List : sleep");
  EXPECT_EQ(s.CachedCount(), 0u);
}

// An empty field of a rule matches anything, and the fields that are filled must all match. The
// rows below each satisfy at most one rule, so their results do not depend on the order in which
// rules are tried.
TEST(Scanner, ApplicationNameRules) {
  Scanner s("/proc");
  std::map<std::string, std::vector<AppNameKey>> rules;
  rules["by-port"] = {{"sleep", "", "", "", "8080"}};
  rules["by-host"] = {{"", "", "node2", "", ""}};
  rules["by-type-ip"] = {{"", "sleeper", "", "10.0.0.7", ""}};
  s.SetAppNames(rules, "");
  // Gives the child the type sleeper, which by-type-ip asks for and which the process_type default
  // returns.
  s.SetMappingTableProcessType({{"sleeper", {"sleep"}}});
  struct Case {
    std::string host, ip, port, dflt, app;
  };
  const Case cases[] = {
      {"node1", "10.0.0.1", "8080", "", "by-port"},
      {"node2", "10.0.0.1", "80", "", "by-host"},
      {"node1", "10.0.0.7", "80", "", "by-type-ip"},
      {"node1", "10.0.0.1", "80", "", "node1"},
      {"node1", "10.0.0.1", "80", "host_tag", "node1"},
      {"node1", "10.0.0.1", "80", "process_type", "sleeper"},
      {"node1", "10.0.0.1", "80", "literal-app", "literal-app"},
  };
  Child c({"/bin/sleep", "100"}, "sleep");
  for (const auto& k : cases) {
    s.SetAppNames(rules, k.dflt);
    // A cached record is reused even when the session differs, so each row has to start with an
    // empty cache.
    s.ResetCache();
    LineLogger log;
    auto r = s.ProcessScan(c.Pid(), k.host, k.ip, k.port, false, nullptr, log);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->AppName, k.app) << k.host << " " << k.ip << " " << k.port << " " << k.dflt;
  }
  // Without a session, rules naming an IP or a port never match.
  s.SetAppNames(rules, "");
  EXPECT_EQ(s.AppNameFor("node1", "sleeper", "sleep", nullptr, nullptr), "node1");
  // by-host names only a host, so it still matches without IP and port.
  EXPECT_EQ(s.AppNameFor("node2", "sleeper", "sleep", nullptr, nullptr), "by-host");
}

// The pod uid and container id are read from the cgroup path and looked up in the cluster. A known
// pod gives the host tag name[namespace][pod]; otherwise the tag is node[default][node]. The
// application follows the host tag, as no rules are set.
TEST(Scanner, KubernetesHostTagsFromTheCgroup) {
  TempDir dir;
  auto fake = [&](int pid, const std::string& cgroup) {
    fs::path p = dir.path / std::to_string(pid);
    fs::create_directories(p);
    std::ofstream(p / "comm") << "app\n";
    std::ofstream(p / "stat") << pid << " (app) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 100\n";
    // Arguments end with a NUL each, and the explicit length of 12 keeps both; the record joins
    // them with a space as "app --serve".
    std::ofstream(p / "cmdline") << std::string("app\0--serve\0", 12);
    std::ofstream(p / "cgroup") << cgroup;
  };
  // In the slice form the uid's dash is written as an underscore, so poduid_1 means uid-1. The
  // container id is what stands between the runtime's prefix and ".scope".
  fake(100,
       "0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-poduid_1.slice/cri-containerd-c0ffee01.scope\n");
  fake(101, "0::/\n");
  // In the plain directory form the uid keeps its dash and the last part is the container id
  // itself.
  fake(102, "0::/kubepods/besteffort/poduid-2/beef0002\n");
  FakeCluster cluster;
  // The first text is the namespace and the second the name, which the host tag shows in reverse
  // order.
  cluster.pods["uid-1"] = {"shop", "web-1"};
  cluster.containers["c0ffee01"] = {"shop", "nginx"};
  cluster.pods["uid-2"] = {"ops", "job-2"};
  cluster.containers[""] = {"x", "not-a-container"};  // an id-less status in the index

  Scanner s(dir.path.string());
  LineLogger log;
  auto a = s.ProcessScan(100, "node1", "", "", true, &cluster, log);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ((*a)->PodID, "uid-1");
  EXPECT_EQ((*a)->ContainerID, "c0ffee01");
  EXPECT_EQ((*a)->PodName, "web-1");
  EXPECT_EQ((*a)->Namespace, "shop");
  EXPECT_EQ((*a)->ContainerName, "nginx");
  EXPECT_EQ((*a)->HostName, "web-1[shop][pod]");
  EXPECT_EQ((*a)->AppName, "web-1[shop][pod]");
  EXPECT_EQ((*a)->CmdLine, "app --serve");

  auto b = s.ProcessScan(101, "node1", "", "", true, &cluster, log);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->PodID, "");
  EXPECT_EQ((*b)->HostName, "node1[default][node]");
  EXPECT_EQ((*b)->AppName, "node1[default][node]");
  EXPECT_EQ((*b)->ContainerName, "");  // an empty id names no container

  // The container map has no entry for beef0002; the pod alone is enough for the host tag, and the
  // id is kept.
  auto c = s.ProcessScan(102, "node1", "", "", true, &cluster, log);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->HostName, "job-2[ops][pod]");
  EXPECT_EQ((*c)->ContainerID, "beef0002");

  // Outside Kubernetes the cgroup is not read.
  s.ResetCache();
  // The cluster is still passed in, so the false flag alone must switch the lookup off.
  auto d = s.ProcessScan(100, "node1", "", "", false, &cluster, log);
  EXPECT_EQ((*d)->PodID, "");
  EXPECT_EQ((*d)->HostName, "node1");
}

// A process gone before it was read, whose container still runs: the ids its
// cgroup gave place it in its pod, as if it had been read alive.
TEST(Scanner, GoneProcessIsPlacedInItsPod) {
  FakeCluster cluster;
  cluster.pods["uid-1"] = {"shop", "web-1"};
  cluster.containers["c0ffee01"] = {"shop", "cron"};
  // DescribeGone is handed the name, arguments and ids that were read earlier, so no proc tree is
  // set up here.
  Scanner s;
  const std::vector<std::string> args = {"curl", "-s", "http://inventory"};
  struct Case {
    K8sUID ids;
    bool k8s;
    const char* host;
    const char* container;
  };
  const Case cases[] = {
      {{"uid-1", "c0ffee01"}, true, "web-1[shop][pod]", "cron"},
      {{"uid-9", "dead0009"}, true, "node1[default][node]", ""},  // a pod the index does not know
      {{}, true, "node1[default][node]", ""},                     // its cgroup is gone too
      {{"uid-1", "c0ffee01"}, false, "node1", ""},                // outside a cluster
  };
  for (const auto& c : cases) {
    // With k8s false the ids are ignored even though the cluster knows both of them, as the last
    // case shows.
    auto r = s.DescribeGone(4242, "curl", args, c.ids, "node1", "", "", c.k8s, &cluster);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->HostName, c.host) << c.ids.PodID;
    EXPECT_EQ((*r)->AppName, c.host);
    EXPECT_EQ((*r)->ContainerName, c.container);
    EXPECT_EQ((*r)->ProcessName, "curl");
  }
}

// A cached record is valid only for the same id with the same start time. If the id alone counted,
// the new process would be reported with the pod and command line of the dead one.
TEST(Scanner, ReusedProcessIdIsANewProcess) {
  // Under a proc root the test writes: the same id and name, another start
  // time, as when a new process takes a dead one's id and renames itself.
  TempDir dir;
  auto fake = [&](const std::string& startTime, const std::string& cmdline, const std::string& cgroup) {
    fs::path p = dir.path / "300";
    // Clearing the directory first leaves nothing of the former process behind. The start time is
    // the 22nd field of stat, the last one written here.
    fs::remove_all(p);
    fs::create_directories(p);
    std::ofstream(p / "comm") << "app\n";
    std::ofstream(p / "stat") << "300 (app) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 " << startTime << "\n";
    std::ofstream(p / "cmdline") << cmdline;
    std::ofstream(p / "cgroup") << cgroup;
  };
  FakeCluster cluster;
  cluster.pods["uid-1"] = {"shop", "web-1"};
  fake("100", std::string("app\0--secret-db\0", 16),
       "0::/kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-poduid_1.slice/crio-c1.scope\n");
  Scanner s(dir.path.string());
  LineLogger log;
  auto first = s.ProcessScan(300, "node1", "", "", true, &cluster, log);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->HostName, "web-1[shop][pod]");
  // Nothing has changed, so the cached record itself must come back.
  EXPECT_EQ(s.ProcessScan(300, "node1", "", "", true, &cluster, log)->get(), first->get());

  fake("900", std::string("app\0--other\0", 12), "0::/\n");
  auto second = s.ProcessScan(300, "node1", "", "", true, &cluster, log);
  ASSERT_TRUE(second.ok());
  // first keeps the old record alive, so differing addresses prove that a new one was built.
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ((*second)->HostName, "node1[default][node]");
  EXPECT_EQ((*second)->CmdLine, "app --other");
  // The new record takes the place of the old one under the same id instead of adding to it.
  EXPECT_EQ(s.CachedCount(), 1u);
}

TEST(Scanner, RecordsOfGoneProcessesAreEvicted) {
  Scanner s("/proc");
  // With both intervals at zero, a record may be dropped as soon as a later scan finds its process
  // still gone.
  s.SetEviction(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  Child keeper({"/bin/sleep", "100"}, "sleep");
  ASSERT_TRUE(keeper.Running());
  // Short-lived processes, each scanned while it runs, as networked
  // processes are at their first session.
  for (int i = 0; i < 40; ++i) {
    Child c({"/bin/sh", "-c", "sleep 100; :"}, "sh");
    ASSERT_TRUE(c.Running());
    scan(s, c.Pid());
  }
  // Scans inside the loop may already have evicted earlier records, so only a lower bound holds
  // here.
  EXPECT_GE(s.CachedCount(), 1u);
  // The next scans notice they are gone: the first marks, the second drops.
  scan(s, keeper.Pid());
  scan(s, keeper.Pid());
  // Only the keeper is left, which also shows that records of running processes stay.
  EXPECT_EQ(s.CachedCount(), 1u);

  // A record outlives its process for the stated interval.
  s.SetEviction(std::chrono::hours(1), std::chrono::milliseconds(0));
  pid_t gone = 0;
  {
    Child c({"/bin/sh", "-c", "sleep 100; :"}, "sh");
    ASSERT_TRUE(c.Running());
    gone = c.Pid();
    scan(s, gone);
  }
  scan(s, keeper.Pid());
  // These are the keeper's record and that of the ended shell, which is kept for an hour although
  // its process is gone.
  EXPECT_EQ(s.CachedCount(), 2u);
}
