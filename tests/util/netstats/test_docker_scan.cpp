// The service port scan against a real Docker Engine: containerd and
// dockerd are started once for this binary with private paths and a socket
// of their own; a busybox image is imported from a local root file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.h"
#include "util/netstats/docker_client.h"
#include "util/netstats/portscan.h"

extern char** environ;

using namespace morvia::netstats;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kTcpPort = 18123, kEstablishedPort = 18124, kUdpPort = 15353, kConnectedUdpPort = 15354;

pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void stopProcess(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 150; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit) {
  return morvia::testsupport::Eventually(ok, limit, 50ms);
}

class DockerEngine : public ::testing::Environment {
 public:
  static DockerEngine* Get() { return instance_; }
  bool Up() const { return up_; }
  const std::string& Why() const { return why_; }
  std::string Host() const { return "unix://" + dir_ + "/docker.sock"; }
  std::string ContainerdSocket() const { return dir_ + "/containerd.sock"; }
  pid_t Dockerd() const { return dockerd_; }

  DockerEngine() { instance_ = this; }

  void SetUp() override {
    for (const char* bin :
         {"/usr/bin/containerd", "/usr/sbin/dockerd", "/usr/bin/docker", "/usr/sbin/runc"}) {
      if (access(bin, X_OK) != 0 &&
          access(("/usr/bin/" + fs::path(bin).filename().string()).c_str(), X_OK) != 0) {
        why_ = std::string(bin) + " is missing";
        return;
      }
    }
    hadRunDocker_ = fs::exists("/run/docker");
    hadRunContainerd_ = fs::exists("/run/containerd");
    char tmpl[] = "/tmp/mvdk_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/containerd.toml")
        << "version = 2\nroot = \"" << dir_ << "/ctd-root\"\nstate = \"" << dir_
        << "/ctd-state\"\ndisabled_plugins = [\"io.containerd.grpc.v1.cri\"]\n"
        << "[grpc]\n  address = \"" << dir_ << "/containerd.sock\"\n";
    containerd_ =
        spawnLogged({"/usr/bin/containerd", "--config", dir_ + "/containerd.toml"}, dir_ + "/containerd.log");
    if (containerd_ <= 0 || !waitFor([&] { return fs::exists(ContainerdSocket()); }, 20s)) {
      why_ = "containerd did not start";
      return;
    }
    std::string dockerd = access("/usr/sbin/dockerd", X_OK) == 0 ? "/usr/sbin/dockerd" : "/usr/bin/dockerd";
    dockerd_ =
        spawnLogged({dockerd, "-H", Host(), "--containerd", ContainerdSocket(), "--data-root", dir_ + "/data",
                     "--exec-root", dir_ + "/exec", "--pidfile", dir_ + "/dockerd.pid", "--storage-driver",
                     "overlay2", "--bridge=none", "--iptables=false", "--ip-forward=false"},
                    dir_ + "/dockerd.log");
    auto ep = ParseDockerHost(Host());
    if (dockerd_ <= 0 || !ep.ok()) {
      why_ = "dockerd did not start";
      return;
    }
    DockerClient cli(*ep, 1000ms);
    if (!waitFor([&] { return cli.NegotiateAPIVersion().ok(); }, 40s)) {
      why_ = "dockerd does not answer";
      return;
    }
    // A busybox root file system with the port holder as its command.
    std::string root = dir_ + "/rootfs";
    fs::create_directories(root + "/bin");
    fs::copy_file("/usr/bin/busybox", root + "/bin/busybox");
    for (const char* a : {"sh", "cat", "sleep"}) fs::create_symlink("busybox", root + "/bin/" + a);
    fs::copy_file(PORT_HOLDER_PATH, root + "/holder");
    std::string docker = "/usr/bin/docker -H " + Host();
    std::string cmd = "tar -C " + root + " -cf - . | " + docker +
                      " import -c 'CMD [\"/holder\"]' - mvtest:1 >>" + dir_ + "/cli.log 2>&1 && " + docker +
                      " run -d --name mvports --network none mvtest:1 /holder " + std::to_string(kTcpPort) +
                      " " + std::to_string(kEstablishedPort) + " " + std::to_string(kUdpPort) + " " +
                      std::to_string(kConnectedUdpPort) + " >>" + dir_ + "/cli.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "could not run the test container (see " + dir_ + "/cli.log)";
      return;
    }
    up_ = true;
  }

  void TearDown() override {
    if (!dir_.empty() && dockerd_ > 0) {
      std::string cmd = "/usr/bin/docker -H " + Host() + " rm -f mvports >/dev/null 2>&1";
      (void)std::system(cmd.c_str());
    }
    if (dockerd_ > 0) kill(dockerd_, SIGCONT);
    stopProcess(dockerd_);
    stopProcess(containerd_);
    if (dir_.empty()) return;
    // Mounts the daemons left under the scratch directory, deepest first.
    std::vector<std::string> mounts;
    std::ifstream m("/proc/self/mounts");
    for (std::string line; std::getline(m, line);) {
      std::istringstream f(line);
      std::string dev, at;
      f >> dev >> at;
      if (at.rfind(dir_, 0) == 0) mounts.push_back(at);
    }
    std::sort(mounts.rbegin(), mounts.rend());
    for (const auto& at : mounts) umount2(at.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (!hadRunDocker_) fs::remove_all("/run/docker", ec);
    if (!hadRunContainerd_) fs::remove_all("/run/containerd", ec);
    for (const char* cg : {"/sys/fs/cgroup/docker", "/sys/fs/cgroup/mvtest"}) rmdir(cg);
  }

 private:
  static inline DockerEngine* instance_ = nullptr;
  bool up_ = false;
  std::string why_;
  std::string dir_;
  pid_t containerd_ = -1, dockerd_ = -1;
  bool hadRunDocker_ = false, hadRunContainerd_ = false;
};

::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new DockerEngine);

class DockerScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DockerEngine::Get()->Up())
      GTEST_SKIP() << "Docker Engine not available: " << DockerEngine::Get()->Why();
  }
  ScanOptions options() const {
    ScanOptions o;
    o.dockerHost = DockerEngine::Get()->Host();
    o.containerdSocket = "/nonexistent/containerd.sock";
    // Wider than the agent's 10 ms, so a loaded test machine gives no flakes.
    o.timeout = 2000ms;
    return o;
  }
};

}  // namespace

TEST_F(DockerScanTest, ContainerPortsReachTheTcpAndUdpSets) {
  ServicePorts out;
  // The container starts its sockets right after `docker run` returns.
  ASSERT_TRUE(waitFor(
      [&] {
        out = ServicePorts{};
        return containerPortScan(options(), out) && out.udp.Contains(kUdpPort);
      },
      10s));
  EXPECT_EQ(out.tcp.State(kTcpPort), kStateListen);
  EXPECT_EQ(out.tcp.State(kEstablishedPort), kStateEstablished);
  EXPECT_EQ(out.udp.State(kUdpPort), kStateListen);
  EXPECT_FALSE(out.udp.Contains(kConnectedUdpPort));
  // The container has its own network namespace: the host's tables do not
  // show these ports, the full scan does.
  ServicePorts host;
  hostPortScan("/proc", host);
  EXPECT_FALSE(host.tcp.Contains(kTcpPort));
  auto all = ServicePortScan(options());
  EXPECT_EQ(all.tcp.State(kTcpPort), kStateListen);
  // Read from the host's /proc: the container never ran an exec.
  std::string cmd = "/usr/bin/docker -H " + DockerEngine::Get()->Host() + " inspect -f '{{len .ExecIDs}}' mvports";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buf), "0\n");
}

TEST_F(DockerScanTest, StoppedDaemonCostsOnlyItsTimeout) {
  pid_t d = DockerEngine::Get()->Dockerd();
  ASSERT_EQ(kill(d, SIGSTOP), 0);
  ScanOptions o = options();
  o.timeout = 10ms;
  ServicePorts out;
  auto t0 = std::chrono::steady_clock::now();
  bool reached = containerPortScan(o, out);
  auto spent = std::chrono::steady_clock::now() - t0;
  kill(d, SIGCONT);
  EXPECT_FALSE(reached);
  EXPECT_EQ(out.tcp.Size() + out.udp.Size(), 0u);
  EXPECT_LT(spent, 5s);  // a hang would show here; the cost is the timeout
}

TEST_F(DockerScanTest, WithoutDockerAContainerdSocketYieldsNothing) {
  ScanOptions o = options();
  o.dockerHost = "unix:///nonexistent/docker.sock";
  o.containerdSocket = DockerEngine::Get()->ContainerdSocket();
  EXPECT_TRUE(ProbeUnixSocket(o.containerdSocket, 10ms));
  ServicePorts out;
  EXPECT_FALSE(containerPortScan(o, out));
  EXPECT_EQ(out.tcp.Size() + out.udp.Size(), 0u);
}
