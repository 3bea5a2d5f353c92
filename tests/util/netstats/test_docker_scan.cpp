// The service port scan against a real Docker Engine: containerd and
// dockerd are started once for this binary with private paths and a socket
// of their own; a busybox image is imported from a local root file system.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/docker_engine.h"
#include "support/eventually.h"
#include "util/netstats/docker_client.h"
#include "util/netstats/portscan.h"

using namespace morvia::netstats;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kTcpPort = 18123, kEstablishedPort = 18124, kUdpPort = 15353, kConnectedUdpPort = 15354;

bool waitFor(const std::function<bool()>& ok, std::chrono::seconds limit) {
  return morvia::testsupport::Eventually(ok, limit, 50ms);
}

class DockerEngineEnv : public ::testing::Environment {
 public:
  static DockerEngineEnv* Get() { return instance_; }
  bool Up() const { return up_; }
  const std::string& Why() const { return why_; }
  std::string Host() const { return engine_.Host(); }
  std::string ContainerdSocket() const { return engine_.ContainerdSocket(); }
  pid_t Dockerd() const { return engine_.Dockerd(); }

  DockerEngineEnv() { instance_ = this; }

  void SetUp() override {
    if (!engine_.Start({})) {
      why_ = engine_.Why();
      return;
    }
    // A busybox root file system with the port holder as its command.
    const std::string dir = engine_.ScratchDir();
    std::string root = dir + "/rootfs";
    fs::create_directories(root + "/bin");
    fs::copy_file("/usr/bin/busybox", root + "/bin/busybox");
    for (const char* a : {"sh", "cat", "sleep"}) fs::create_symlink("busybox", root + "/bin/" + a);
    fs::copy_file(PORT_HOLDER_PATH, root + "/holder");
    const std::string docker = engine_.Client();
    std::string cmd = "tar -C " + root + " -cf - . | " + docker +
                      " import -c 'CMD [\"/holder\"]' - mvtest:1 >>" + dir + "/cli.log 2>&1 && " + docker +
                      " run -d --name mvports --network none mvtest:1 /holder " + std::to_string(kTcpPort) +
                      " " + std::to_string(kEstablishedPort) + " " + std::to_string(kUdpPort) + " " +
                      std::to_string(kConnectedUdpPort) + " >>" + dir + "/cli.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      why_ = "could not run the test container (see " + dir + "/cli.log)";
      return;
    }
    up_ = true;
  }

  void TearDown() override {
    engine_.Stop();
    rmdir("/sys/fs/cgroup/mvtest");
  }

 private:
  static inline DockerEngineEnv* instance_ = nullptr;
  morvia::testsupport::DockerEngine engine_;
  bool up_ = false;
  std::string why_;
};

::testing::Environment* const kEngine = ::testing::AddGlobalTestEnvironment(new DockerEngineEnv);

class DockerScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!DockerEngineEnv::Get()->Up())
      GTEST_SKIP() << "Docker Engine not available: " << DockerEngineEnv::Get()->Why();
  }
  ScanOptions options() const {
    ScanOptions o;
    o.dockerHost = DockerEngineEnv::Get()->Host();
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
  std::string cmd =
      "/usr/bin/docker -H " + DockerEngineEnv::Get()->Host() + " inspect -f '{{len .ExecIDs}}' mvports";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(buf), "0\n");
}

TEST_F(DockerScanTest, StoppedDaemonCostsOnlyItsTimeout) {
  pid_t d = DockerEngineEnv::Get()->Dockerd();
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
  o.containerdSocket = DockerEngineEnv::Get()->ContainerdSocket();
  EXPECT_TRUE(ProbeUnixSocket(o.containerdSocket, 10ms));
  ServicePorts out;
  EXPECT_FALSE(containerPortScan(o, out));
  EXPECT_EQ(out.tcp.Size() + out.udp.Size(), 0u);
}
