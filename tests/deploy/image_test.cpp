// The container image, built and run for real: Debian bases made from this
// machine's own archive (scripts/image/bases.sh), deploy/container/Dockerfile
// built by a Docker Engine with private paths whose data root, and so the
// build cache, stays in the image cache directory between runs, and the image
// run as the DaemonSet and the Dockerfile's header say against the local
// collector. Where the engine cannot start the tests skip, loudly.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "deploy/deploy_fixture.h"
#include "deploy/docker_run.h"
#include "deploy/manifests.h"
#include "support/docker_engine.h"
#include "support/eventually.h"

namespace morvia::deploytest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Strips the end only; leading blanks stay.
std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// The last n lines of text (trailing blanks dropped).
std::string lastLines(const std::string& text, size_t n) {
  // Steps back one newline per wanted line. For "a\nb\nc" and n = 2 the position goes 5, 3, 1, and
  // the result starts at 2: "b\nc". Text with fewer lines is returned whole.
  const std::string t = trimmed(text);
  size_t at = t.size();
  for (size_t i = 0; i < n && at != std::string::npos; ++i)
    at = at == 0 ? std::string::npos : t.rfind('\n', at - 1);
  return at == std::string::npos ? t : t.substr(at + 1);
}

// The engine, the bases and the image, made once for the binary.
class ImageEnv : public ::testing::Environment {
 public:
  static ImageEnv& Get() { return *instance_; }
  ImageEnv() { instance_ = this; }

  // An exception becomes the failure text, which the fixture then reports in each test, in the
  // same way as a step that failed with a status.
  void SetUp() override {
    try {
      prepare();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }

  // The steps build on each other, so the first that does not succeed records skip or failure and
  // returns. Everything after it, such as the version or the size, then keeps its initial value.
  void prepare() {
    const char* c = std::getenv("MORVIA_IMAGE_CACHE");
    // An empty variable counts as unset.
    const fs::path cache = c != nullptr && *c != '\0' ? c : "/var/cache/morvia-image";
    fs::create_directories(cache);
    // The data root in the cache serves one engine at a time.
    lockFd_ = ::open((cache / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // Waits until another run releases the lock. It is held until TearDown closes the descriptor,
    // and O_CLOEXEC keeps programs started in between from inheriting it and holding the lock
    // longer.
    if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) {
      failure = "cannot lock " + (cache / "engine.lock").string();
      return;
    }
    // An engine that does not start sets skip and not failure: the machine lacks something, and
    // the image has not been shown to be wrong.
    if (!engine_.Start({(cache / "docker").string()})) {
      skip = "the Docker daemon cannot start here: " + engine_.Why();
      std::cerr << "\n********************************************************************\n"
                << "*** IMAGE TESTS SKIPPED: " << skip << "\n"
                << "********************************************************************\n\n";
      return;
    }
    scratch_ = std::make_unique<ScratchDir>();
    auto deb = Run({"bash", (DeployDir() / "debian/build-deb.sh").string(), AgentBinary(),
                    (scratch_->Path() / "deb").string()});
    if (deb.status != 0) {
      failure = "package: " + deb.output;
      return;
    }
    // The last line the package script prints is taken as the path of the package. Its Version
    // field is what the tests compare with the image tag.
    version = trimmed(Run({"dpkg-deb", "-f", lastLines(deb.output, 1), "Version"}).output);
    // The tag comes from the manifest, so the build below makes the very name that the DaemonSet
    // asks for.
    image = AgentContainer()["image"].as<std::string>();

    auto t = Clock::now();
    // The script receives this engine's client through the DOCKER variable.
    auto bases = Run({"bash", (SourceDir() / "scripts/image/bases.sh").string(), cache.string()},
                     {{"DOCKER", engine_.Client()}});
    if (bases.status != 0) {
      failure = "bases: " + bases.output;
      return;
    }
    basesSeconds = secondsSince(t);

    t = Clock::now();
    auto built = Docker({"build", "--progress", "plain", "--network", "host", "-f",
                         (DeployDir() / "container/Dockerfile").string(), "-t", image, SourceDir().string()},
                        {{"DOCKER_BUILDKIT", "1"}});
    // Written before the status is checked, so a failed build leaves its full log too. The failure
    // text quotes only the last 40 lines.
    WriteFile(cache / "build.log", built.output);
    if (built.status != 0) {
      failure = "docker build (" + (cache / "build.log").string() + "):\n" + lastLines(built.output, 40);
      return;
    }
    buildSeconds = secondsSince(t);
    // Earlier builds' images and the build cache beyond a bound go.
    Docker({"image", "prune", "-f"});
    // Retagging leaves the previous image without a name, which is what the image prune removes.
    // The results of both prunes are ignored, since a failed cleanup says nothing about the image.
    Docker({"builder", "prune", "-f", "--keep-storage", "6GB"});
    sizeBytes = Inspect(image).value("Size", 0LL);
    // Host, image and socket are passed as positional parameters, with "sh" as $0, so the script
    // needs no quoting of their values. The status is that of ctr, the last command of the pipe.
    auto imported = Run(
        {"sh", "-c", "/usr/bin/docker -H \"$1\" save \"$2\" | ctr -a \"$3\" -n morvia-test images import -",
         "sh", engine_.Host(), image, engine_.ContainerdSocket()});
    if (imported.status != 0) {
      failure = "image into containerd: " + imported.output;
      return;
    }
    // Decimal megabytes: the size is divided by 10^6, not 2^20.
    std::cout << "[ FIGURES  ] bases ready in " << basesSeconds << " s, image built in " << buildSeconds
              << " s, image size " << sizeBytes / 1e6 << " MB\n";
  }

  // The order matters. Containers go while the engine still answers, then the engine stops, and
  // the lock is released last so that a waiting run cannot open the data root while this engine
  // uses it.
  void TearDown() override {
    // Tasks of a failed run; their shims outlive containerd.
    if (engine_.Up()) {
      // With -q the list is one id per word. containerd refuses to delete a container that still
      // has a task, hence kill, task delete and container delete in that order. The results are
      // ignored because a container may have no task.
      std::istringstream ids(Ctr({"container", "list", "-q"}).output);
      for (std::string id; ids >> id;) {
        Ctr({"task", "kill", "-s", "SIGKILL", id});
        Ctr({"task", "delete", "-f", id});
        Ctr({"container", "delete", id});
      }
    }
    engine_.Stop();
    scratch_.reset();
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  CommandResult Docker(std::vector<std::string> args,
                       const std::map<std::string, std::string>& env = {}) const {
    // Names the engine's own address, so a Docker daemon already running on the machine is not
    // touched.
    args.insert(args.begin(), {"/usr/bin/docker", "-H", engine_.Host()});
    return Run(args, env);
  }

  std::string Host() const { return engine_.Host(); }

  // containerd's client, in a namespace of the test's own.
  CommandResult Ctr(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ctr", "-a", engine_.ContainerdSocket(), "-n", "morvia-test"});
    return Run(args);
  }
  // The image as containerd names it.
  std::string CtrImage() const { return "docker.io/library/" + image; }

  nlohmann::json Inspect(const std::string& what) const {
    auto r = Docker({"inspect", what});
    if (r.status != 0) throw std::runtime_error("docker inspect " + what + ": " + r.output);
    // docker inspect prints an array with one element per name asked for, hence the first.
    return nlohmann::json::parse(r.output).at(0);
  }

  std::string skip;     // the tests skip: no engine here
  std::string failure;  // the tests fail: no image
  // Both are filled by prepare: the tag from the manifest and the version from the built package.
  std::string image, version;
  double basesSeconds = 0, buildSeconds = 0;
  long long sizeBytes = 0;

 private:
  // Set by the constructor, so Get may be called only once the environment object exists.
  static inline ImageEnv* instance_ = nullptr;
  testsupport::DockerEngine engine_;
  std::unique_ptr<ScratchDir> scratch_;
  // Stays -1 until the lock file is opened, which tells TearDown whether there is something to
  // close.
  int lockFd_ = -1;
};

::testing::Environment* const kImageEnv = ::testing::AddGlobalTestEnvironment(new ImageEnv);

// Tests derive from this to share the one prepared environment. Skipping or a fatal failure in
// SetUp keeps the test body from running, so a body can rely on the image being present.
class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!env().skip.empty()) GTEST_SKIP() << env().skip;
    ASSERT_THAT(env().failure, IsEmpty());
  }
  // Handed out as const, so a test can query the engine but cannot change the shared results.
  static const ImageEnv& env() { return ImageEnv::Get(); }
};

// Ties the names together: package version, built tag, each container of the pod and the
// Dockerfile's header must all agree, so a version bump has to reach every one of them.
TEST_F(Image, CarriesThePackageVersionUnderTheDaemonSetsReference) {
  EXPECT_EQ(env().image, "morvia-vozi:" + env().version);
  for (const char* list : {"initContainers", "containers"}) {
    for (const auto& c : PodSpec()[list]) EXPECT_EQ(c["image"].as<std::string>(), env().image);
  }
  EXPECT_EQ(HeaderRun(ReadFile(DeployDir() / "container/Dockerfile")).image, env().image);
  // Arguments after the image name go to its entrypoint, so "-v" is answered by the program in the
  // image.
  auto v = env().Docker({"run", "--rm", "--network", "none", env().image, "-v"});
  ASSERT_EQ(v.status, 0) << v.output;
  // The newline in the expected text keeps version 1.2 from matching 1.20.
  EXPECT_THAT(v.output, HasSubstr("Version: " + env().version + "\n"));
}

// The names of a bash array in scripts/setup.sh.
std::set<std::string> setupPackages(const std::string& array) {
  std::istringstream in(ReadFile(SourceDir() / "scripts/setup.sh"));
  std::set<std::string> out;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // Names on the opening line itself are not read, and the array ends only at a line that is
    // exactly ")".
    if (line.starts_with(array + "=(")) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line == ")") break;
    // Cuts a trailing comment. Without a "#" find returns npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string w; words >> w;) out.insert(w);
  }
  return out;
}

// Looks at the image in three ways: the package list, the exported files, and the places where a
// key could have been left behind.
TEST_F(Image, HoldsTheAgentButNoCompilerTestToolOrAccessKey) {
  // Packages: none of the build or test sets beside what the runtime stage
  // installs and what every Debian system carries.
  auto pkgs = env().Docker({"run", "--rm", "--network", "none", "--entrypoint", "dpkg-query", env().image,
                            "-W", "-f", "${Package} ${Essential} ${Priority}\\n"});
  ASSERT_EQ(pkgs.status, 0) << pkgs.output;
  std::set<std::string> setup = setupPackages("BUILD_PACKAGES");
  setup.merge(setupPackages("TEST_PACKAGES"));
  // Guards the check below: if the arrays were renamed or reformatted, the sets would come back
  // empty and no package could be unwanted.
  ASSERT_TRUE(setup.count("g++-12") && setup.count("libgtest-dev") && setup.count("debootstrap"));
  std::istringstream lines(pkgs.output);
  std::vector<std::string> unwanted;
  // Reads word by word and not line by line, so the query format has to give three words for each
  // package.
  for (std::string name, essential, priority; lines >> name >> essential >> priority;) {
    if (setup.count(name) && essential != "yes" && priority != "required" && name != "ca-certificates")
      unwanted.push_back(name);
  }
  EXPECT_THAT(unwanted, IsEmpty());

  // docker exports containers, not images. One is created for that purpose but not started, so its
  // files are those of the image.
  ScratchDir x;
  auto created = env().Docker({"create", "--network", "none", env().image});
  ASSERT_EQ(created.status, 0) << created.output;
  // Run joins standard error to the output, so a warning may come before the id; the id is the
  // last line.
  const std::string id = lastLines(created.output, 1);
  auto exported =
      deploytest::Run({"sh", "-c", "/usr/bin/docker -H \"$1\" export \"$2\" | tar -C \"$3\" -xf -", "sh",
                       env().Host(), id, x.Path().string()});
  // Removed before the export is checked, so a failed export does not leave the container behind.
  env().Docker({"rm", id});
  ASSERT_EQ(exported.status, 0) << exported.output;

  // Files: the agent, and no compiler, header, test library or build output.
  const std::regex forbidden(
      R"(usr/(local/)?bin/(x86_64-linux-gnu-)?(cc|c\+\+|cpp|gcc|g\+\+|clang|clang\+\+|ld|ld\.(bfd|gold|lld)|as|make|cmake|ninja|ctest|gdb|java|python3|qemu-system-x86_64)(-[0-9.]+)?)"
      R"(|usr/lib/gcc/.*|usr/lib/llvm-[0-9]+/.*|usr/include/.+|.*/lib(gtest|gmock|benchmark)[^/]*)"
      R"(|.*/test_[^/]*|.*/morvia-collector|.*\.o|.*/CMakeCache\.txt|(src|cache|build)/.*)");
  std::vector<std::string> found;
  bool agent = false;
  for (auto it = fs::recursive_directory_iterator(x.Path()); it != fs::recursive_directory_iterator(); ++it) {
    // Relative paths have no leading slash, and neither do the patterns. The whole path must
    // match: "usr/bin/gcc-12" does through the version suffix, "usr/bin/gcc-wrapper" does not.
    const std::string rel = it->path().lexically_relative(x.Path()).string();
    if (std::regex_match(rel, forbidden)) found.push_back(rel);
    // The agent must be there and be executable by its owner; a file without that permission
    // leaves the flag false.
    if (rel == "usr/sbin/morvia-vozi")
      agent = (fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
  }
  EXPECT_THAT(found, IsEmpty());
  EXPECT_TRUE(agent);

  // No access key: not in the environment, the history, or any file.
  const auto config = env().Inspect(env().image).at("Config");
  for (const auto& e : config.value("Env", nlohmann::json::array()))
    EXPECT_FALSE(e.get<std::string>().starts_with("accesskey")) << e;
  auto history = env().Docker({"history", "--no-trunc", "--format", "{{.CreatedBy}}", env().image});
  ASSERT_EQ(history.status, 0) << history.output;
  // Matches only if something other than a blank or a quote follows the "=", so a mention of the
  // variable with an empty value is accepted.
  EXPECT_FALSE(std::regex_search(history.output, std::regex("accesskey=[^ \t\n\"]"))) << history.output;
  auto keyed = deploytest::Run(
      {"grep", "-rIlE", "^[[:blank:]]*accesskey[[:blank:]]*=[[:blank:]]*[^[:blank:]]", x.Path().string()});
  // grep exits with 1 when nothing matched, 0 for a match and 2 for an error, so expecting 1 also
  // catches a search that did not work. The -l option prints file names only, which keeps a found
  // key out of the test output.
  EXPECT_EQ(keyed.status, 1) << keyed.output;
}

// The image's own environment settings, which a run line need not repeat.
std::set<std::string> imageEnv(const ImageEnv& e) {
  std::set<std::string> out;
  for (const auto& v : e.Inspect(e.image).at("Config").value("Env", nlohmann::json::array()))
    out.insert(v.get<std::string>());
  return out;
}

// Lookups use at, which throws for a name that is not in the table. A capability added to
// AgentCapabilities or to the manifest needs an entry here as well.
const std::map<std::string, int>& capabilityNumbers() {
  static const std::map<std::string, int> numbers{{"CAP_BPF", CAP_BPF},
                                                  {"CAP_PERFMON", CAP_PERFMON},
                                                  {"CAP_NET_RAW", CAP_NET_RAW},
                                                  {"CAP_NET_ADMIN", CAP_NET_ADMIN},
                                                  {"CAP_SYS_RESOURCE", CAP_SYS_RESOURCE},
                                                  {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},
                                                  {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH}};
  return numbers;
}

// Sets one bit per capability in the layout of the kernel's Cap fields. CAP_NET_ADMIN is number
// 12, for example, and adds 0x1000.
uint64_t capabilityMask() {
  uint64_t mask = 0;
  for (const auto& c : AgentCapabilities()) mask |= uint64_t{1} << capabilityNumbers().at(c);
  return mask;
}

std::string nodeName() {
  // The zeroed buffer and the length one short of its size keep the name terminated even if it is
  // cut off.
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// "Name:\tvalue" lines of /proc/<pid>/status.
std::map<std::string, std::string> procStatus(int pid) {
  std::map<std::string, std::string> out;
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Skips the tab after the colon: "NoNewPrivs:\t1" is stored as "1". A field with nothing after
    // the colon becomes an empty string.
    const auto value = line.find_first_not_of(" \t", colon + 1);
    out[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

TEST_F(Image, HeaderRunsTheAgentAsTheDaemonSetDoes) {
  // Resource limits and the image's own environment aside, the same options,
  // with the settings and the home on the node's paths.
  const auto fromDs = DockerRunFor(LoadedManifests().Get("DaemonSet"), "agent",
                                   {{"config", "/etc/morvia-vozi"}}, "$(hostname)");
  // HeaderRun expands nothing, so the node name passed above is the literal text "$(hostname)",
  // and the two sides are compared as written.
  const auto header = HeaderRun(ReadFile(DeployDir() / "container/Dockerfile"));
  const auto inImage = imageEnv(env());
  DockerOptions want;
  for (const auto& o : fromDs.options) {
    // An "-e" option is left out only if the image sets the same name to the same value. A
    // differing value stays and must then appear in the header.
    if (o.first == "--memory" || o.first == "--cpus" || (o.first == "-e" && inImage.count(o.second)))
      continue;
    want.push_back(o);
  }
  // The order of the options is free, but each has to appear the same number of times on both
  // sides.
  EXPECT_THAT(header.options, UnorderedElementsAreArray(want));
  EXPECT_EQ(header.fromEnvironment, fromDs.fromEnvironment);
}

// Runs the whole chain: the collector first, then the init container that fills the home, then the
// agent. The running agent is inspected through /proc, stopped, and its files are searched. Most
// results are only noted along the way and checked after the shutdown, so that a failure there
// does not skip the cleanup.
TEST_F(Image, RunsAsTheDaemonSetSaysAndReportsToTheCollector) {
  const YAML::Node ds = LoadedManifests().Get("DaemonSet");
  const YAML::Node cm = LoadedManifests().Get("ConfigMap");
  ScratchDir s;
  const fs::path config = s.Path() / "config", home = s.Path() / "home";
  fs::create_directories(config);
  fs::create_directories(home);
  // Replaces the mode set by the umask with 0700.
  fs::permissions(home, fs::perms::owner_all);

  // The collector, and the ConfigMap's files naming it.
  const std::string collector = CollectorBinary();
  const fs::path keyFile = s.Path() / "accesskey";
  // The code 4711 goes into the key here and is looked for again in the packs the collector
  // writes.
  auto keygen = deploytest::Run({collector, "keygen", "--pcode", "4711", "--out", keyFile.string()});
  ASSERT_EQ(keygen.status, 0) << keygen.output;
  // The key is the first line of the file, without its newline.
  const std::string key = ReadFile(keyFile).substr(0, ReadFile(keyFile).find('\n'));
  // Chosen before the files are written because the agent's settings and the collector's command
  // line must name the same port.
  const int port = FreeLoopbackPort();
  // Each entry of the ConfigMap becomes a file, as in a mounted volume. Only morvia.conf gets
  // extra lines, and the newline in front of them ends a last line that may lack one.
  for (const auto& kv : cm["data"]) {
    std::string text = kv.second.as<std::string>();
    if (kv.first.as<std::string>() == "morvia.conf")
      text += "\nmorvia.server.host=127.0.0.1\nnet_udp_port=" + std::to_string(port) + "\n";
    const fs::path f = config / kv.first.as<std::string>();
    WriteFile(f, text);
    ::chmod(f.c_str(), 0440);
  }
  const fs::path packs = s.Path() / "packs.jsonl", collectorLog = s.Path() / "collector.log";
  // Started before the agent so that its first attempt finds a listener. If an assertion leaves
  // the test early, the destructor kills the process.
  Background coll({collector, "--listen", "127.0.0.1:" + std::to_string(port), "--key-file", keyFile.string(),
                   "--output", packs.string(), "--no-view"},
                  {}, collectorLog);

  // Run through containerd, as a node runs the pod (this Docker Engine does
  // not know CAP_BPF and CAP_PERFMON). The init container seeds the rules.
  const std::map<std::string, std::string> dirs{{"config", config.string()}, {"home", home.string()}};
  const fs::path envFile = s.Path() / "secret.env";
  // The file holds the key and only its path goes on the command line. Both containers are given
  // the same file.
  WriteFile(envFile, "accesskey=" + key + "\n");
  ::chmod(envFile.c_str(), 0600);
  const std::string tag = std::to_string(::getpid());
  // Without -d ctr stays until the container ends, so the rules are in the home before the agent
  // starts, and the status is that of the init container.
  std::vector<std::string> argv{"run", "--rm"};
  for (const auto& a : CtrRunArguments(DockerRunFor(ds, "seed-rules", dirs, nodeName()), env().CtrImage(),
                                       "seed-" + tag, envFile.string()))
    argv.push_back(a);
  auto seeded = env().Ctr(argv);
  ASSERT_EQ(seeded.status, 0) << seeded.output;
  // The seeded copy must equal the manifest's text, since only morvia.conf was altered above.
  EXPECT_EQ(ReadFile(home / "tagrule.yaml"), cm["data"]["tagrule.yaml"].as<std::string>());

  // The agent, its key only in the environment (from a file, as from a Secret).
  // A capability outside this machine's own bounding set cannot be granted.
  DockerRun agent = DockerRunFor(ds, "agent", dirs, nodeName());
  // CapBnd is a hexadecimal mask without a prefix, hence base 16.
  const uint64_t hostBounding = std::stoull(procStatus(::getpid()).at("CapBnd"), nullptr, 16);
  // Drops an added capability if its bit is clear in the mask. For CAP_BPF, number 39, the test is
  // bit 39 of hostBounding. Options other than --cap-add are kept.
  std::erase_if(agent.options, [&](const auto& o) {
    if (o.first != "--cap-add" || (hostBounding >> capabilityNumbers().at("CAP_" + o.second) & 1) != 0)
      return false;
    std::cout << "[ NOTE     ] CAP_" << o.second
              << " is outside this machine's bounding set: the agent runs without it\n";
    return true;
  });
  // The environment file has this one variable, so another name taken from the environment would
  // have no value.
  EXPECT_EQ(agent.fromEnvironment, std::set<std::string>{"accesskey"});
  const std::string id = "agent-" + tag;
  const fs::path pidFile = s.Path() / "agent.pid", out = s.Path() / "agent.out";
  // With -d ctr returns as soon as the task runs, so the pid file and the log are how the test
  // follows the agent from here on.
  argv = {"run", "-d", "--pid-file", pidFile.string(), "--log-uri", "file://" + out.string()};
  for (const auto& a : CtrRunArguments(agent, env().CtrImage(), id, envFile.string())) argv.push_back(a);
  const auto t0 = Clock::now();
  auto started = env().Ctr(argv);
  ASSERT_EQ(started.status, 0) << started.output;
  // Remains -1 if the collector never logs a connection, and is then printed as such.
  double connectedAfter = -1;
  // Only the ping ends the wait. The connection time is noted in passing by the same polling, so
  // it is accurate to about one interval of 100 ms.
  const bool pinged = testsupport::Eventually(
      [&] {
        if (connectedAfter < 0 && fs::exists(collectorLog) &&
            ReadFile(collectorLog).find(" connected from ") != std::string::npos)
          connectedAfter = secondsSince(t0);
        if (!fs::exists(packs)) return false;
        const std::string got = ReadFile(packs);
        return got.find("\"type\":\"SMPingPack\"") != std::string::npos &&
               got.find("\"pcode\":4711") != std::string::npos;
      },
      60s, 100ms);
  const double pingAfter = secondsSince(t0);
  std::cout << "[ FIGURES  ] agent in the container: key exchange " << connectedAfter << " s, first ping "
            << pingAfter << " s after the run\n";

  // What the kernel says of the running agent: the host's namespaces, the
  // seven capabilities and no others, the read-only root and the mounts.
  const int pid = std::stoi(trimmed(ReadFile(pidFile)));
  ASSERT_GT(pid, 0);
  for (const char* ns : {"net", "pid"}) {
    // The link text holds the namespace's type and inode number, so equal texts mean the same
    // namespace.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + ns),
              fs::read_symlink(std::string("/proc/self/ns/") + ns))
        << ns;
  }
  const auto status = procStatus(pid);
  std::ostringstream mask;
  // The kernel prints these masks as 16 lower-case hex digits, so the expected text is padded to
  // match. With all seven capabilities it is 000000c001083004; those removed above for lack of a
  // host bit are masked out here too.
  mask << std::hex << std::setw(16) << std::setfill('0') << (capabilityMask() & hostBounding);
  EXPECT_EQ(status.at("CapEff"), mask.str());
  // The bounding set is compared too, so that a program the agent starts cannot gain more than the
  // agent has.
  EXPECT_EQ(status.at("CapBnd"), mask.str());
  EXPECT_EQ(status.at("NoNewPrivs"), "1");
  // "<mount point> <options>" from mountinfo, as the agent sees them.
  std::map<std::string, std::string> mounted;
  {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/mountinfo"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string id1, id2, dev, root, at, opts;
      // The first six fields of a mountinfo line; the fifth is the mount point and the sixth its
      // options.
      f >> id1 >> id2 >> dev >> root >> at >> opts;
      // If something is mounted twice on one point, the later line replaces the earlier.
      mounted[at] = opts;
    }
  }
  ASSERT_TRUE(mounted.count("/"));
  EXPECT_TRUE(mounted["/"].starts_with("ro")) << mounted["/"];
  // Shows the file system as the agent sees it, so links are read inside the container and not on
  // the host.
  const fs::path root = "/proc/" + std::to_string(pid) + "/root";
  for (const auto& m : AgentContainer()["volumeMounts"]) {
    std::string at = m["mountPath"].as<std::string>();
    // A mount on a symbolic link of the image lands where the link points
    // (/etc/os-release on /usr/lib/os-release).
    std::error_code ec;
    // The leading slash is cut because joining an absolute path would discard the root in front of
    // it. If the path is not a link, ec is set and the mount point stays as it is.
    const fs::path link = fs::read_symlink(root / at.substr(1), ec);
    // A link ../usr/lib/os-release in /etc gives /etc/../usr/lib/os-release, which normalises to
    // /usr/lib/os-release.
    if (!ec) at = (fs::path(at).parent_path() / link).lexically_normal().string();
    ASSERT_TRUE(mounted.count(at)) << at << " is not mounted";
    EXPECT_EQ(mounted[at].substr(0, 2), m["readOnly"].as<bool>(false) ? "ro" : "rw") << at;
  }

  auto stopped = env().Ctr({"task", "kill", "-s", "SIGTERM", id});
  // Gives the agent as long as Kubernetes would before it is killed. The /proc entry goes away
  // once the process has ended and been reaped.
  const bool exited = testsupport::Eventually(
      [&] { return !fs::exists("/proc/" + std::to_string(pid)); },
      std::chrono::seconds(PodSpec()["terminationGracePeriodSeconds"].as<int>()), 100ms);
  // With -f a task that is still running is killed first, so the cleanup works for an agent that
  // ignored SIGTERM.
  env().Ctr({"task", "delete", "-f", id});
  env().Ctr({"container", "delete", id});
  coll.Stop(SIGTERM, 5000);
  EXPECT_TRUE(pinged) << "collector log:\n"
                      << ReadFile(collectorLog) << "\nagent output:\n"
                      << (fs::exists(out) ? ReadFile(out) : "");
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_TRUE(exited) << "the agent outlived its grace period";

  // Both roles logged into the home; the key is in none of its files.
  bool supervisorLog = false, workerLog = false;
  // The names accumulate over all files, since the two roles write separate logs. The key is
  // compared as plain text in each regular file.
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    const std::string name = e.path().filename().string();
    supervisorLog |= name.starts_with("NPM-AGENT-SUPERVISOR-npm-");
    workerLog |= name.starts_with("NPM-AGENT-WORKER-npm-");
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadFile(e.path()).find(key), std::string::npos) << e.path();
    }
  }
  EXPECT_TRUE(supervisorLog);
  EXPECT_TRUE(workerLog);
}

}  // namespace
}  // namespace morvia::deploytest
