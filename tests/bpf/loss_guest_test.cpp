// What the kernel cannot hold is counted, and what it recorded outlives the
// processes: the loss counters against the sessions a storm past a map's
// capacity made (the maps are shrunk so that a few dozen sessions fill
// them), and the record of a real process that exits before the harvest
// (its name, arguments and the pod its container belongs to).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bpf/harvest.h"
#include "bpf/losses.h"
#include "bpf/map_reader.h"
#include "bpf/probe_metrics.h"
#include "guest_probes.h"
#include "lib/logger/empty_logger.h"
#include "support/eventually.h"

using namespace morvia::bpf;
using namespace morvia::bpf::guesttest;
using morvia::testsupport::Eventually;
using namespace std::chrono_literals;

namespace morvia::bpf::guesttest {

// The short-lived client: connects to the port, sends, closes and exits.
int RunShortClient(int argc, char** argv) {
  if (argc < 3) return 2;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  auto a = sa("127.0.0.1", std::atoi(argv[2]));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  char buf[300] = {};
  if (send(fd, buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return 4;
  ::close(fd);
  return 0;
}

}  // namespace morvia::bpf::guesttest

namespace {

std::string selfExe() {
  char path[PATH_MAX] = {};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::uint64_t threadKey() { return (static_cast<std::uint64_t>(getpid()) << 32) | static_cast<std::uint32_t>(gettid()); }

}  // namespace

// A client process that is gone before its session is read: /proc no longer
// knows it, the kernel recorded its name and arguments when the session
// appeared, and the harvest names its row after it.
TEST_F(Guest, AProcessGoneBeforeTheHarvestKeepsItsNames) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  auto l = sa("127.0.0.1", 0);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&l), sizeof l), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  const int port = localPort(lfd);
  const std::string exe = selfExe(), portText = std::to_string(port);
  // The client runs in a pod's container, which outlives it.
  const std::string pod = "/sys/fs/cgroup/kubepods.slice/kubepods-besteffort.slice/"
                          "kubepods-besteffort-pod0f1e2d3c_4b5a_6978_8796_a5b4c3d2e1f0.slice";
  const std::string container = pod + "/cri-containerd-7a1b2c3d4e5f.scope", procs = container + "/cgroup.procs";
  std::error_code made;
  std::filesystem::create_directories(container, made);
  ASSERT_FALSE(made) << made.message();
  struct stat cg {};
  ASSERT_EQ(::stat(container.c_str(), &cg), 0);
  pid_t child = fork();
  if (child == 0) {
    int cfd = ::open(procs.c_str(), O_WRONLY);
    if (cfd < 0 || ::write(cfd, "0", 1) != 1) _exit(126);
    ::close(cfd);
    execl(exe.c_str(), exe.c_str(), kShortClientArg, portText.c_str(), "--password=hunter2", nullptr);
    _exit(127);
  }
  ASSERT_GT(child, 0);
  int afd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(afd, 0);
  char buf[512];
  while (recv(afd, buf, sizeof buf, 0) > 0) {
  }
  int st = -1;
  waitpid(child, &st, 0);
  ASSERT_EQ(st, 0);
  ::close(afd);
  ::close(lfd);
  const auto pid = static_cast<std::uint32_t>(child);

  morvia::logger::EmptyLogger log;
  morvia::tagutil::Scanner scanner;
  auto scan = scanner.ProcessScan(child, "guest", "", "", false, nullptr, log);
  ASSERT_TRUE(scan);
  EXPECT_EQ((*scan)->ProcessName, morvia::tagutil::kTemporaryProcess) << "the fault the record mends";

  auto rec = map("processRecordMap").Lookup<ProcessRecord>(pid);
  ASSERT_TRUE(rec) << (dumpRing(), "");
  EXPECT_STREQ(rec->comm, "test_bpf_guest");
  const std::string args(rec->args, rec->argsLen);
  EXPECT_EQ(args, exe + '\0' + kShortClientArg + '\0' + portText + '\0' + "--password=hunter2" + '\0');
  EXPECT_EQ(rec->cgroupId, cg.st_ino);

  // Its session ends in softirq once the server closed; then the harvest.
  ASSERT_TRUE(Eventually([&] {
    for (auto& [k, v] : map("closeStateMap").Entries<ProcessSessionKey, CloseStateValue>())
      if (k.pid == pid) return true;
    return false;
  })) << (dumpRing(), "");
  SessionMerge merge;
  TaggingOptions opt;
  opt.hostName = "guest";
  opt.k8s = true;
  struct OnePod : morvia::tagutil::ResourceLookup {
    std::optional<morvia::tagutil::K8sResource> GetPod(const std::string& uid) const override {
      if (uid != "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0") return std::nullopt;
      return morvia::tagutil::K8sResource{"shop", "web-1"};
    }
    std::optional<morvia::tagutil::K8sResource> GetContainer(const std::string&) const override {
      return std::nullopt;
    }
  } cluster;
  SessionTagger tagger(opt, merge, scanner, &cluster, log);
  Harvester harvester(merge, tagger, log);
  (void)harvester.intervalProcess(0, HarvestMaps::From(*shared.objects), 1, 1, {});
  ASSERT_TRUE(map("udpSwitchIndex").Update(std::uint8_t{0}, std::uint8_t{1}));  // as the other tests expect
  const morvia::common::MergeKey* key = nullptr;
  const morvia::common::MetricsData* row = nullptr;
  for (const auto& [k, r] : merge.tagMergeDataMap[kCategoryTcp])
    if (k.ForeignPort == port && k.Direction == "OUT") key = &k, row = &r;
  ASSERT_TRUE(key && row);
  EXPECT_EQ(key->ProcessName, "test_bpf_guest");
  EXPECT_EQ(key->ProcessType, "test_bpf_guest");
  EXPECT_EQ(key->HostName, "web-1[shop][pod]");
  EXPECT_EQ(row->CmdLine, exe + " " + kShortClientArg + " " + portText + " --password=***");
  EXPECT_EQ(row->SendByte - row->SendCount * row->HeaderLen, 300u);
}

// A storm past each map's capacity, with the maps shrunk to a few dozen
// entries: the counted loss is exactly what the generator made less what
// the maps held for the harvest.
TEST(GuestLosses, CountedLossEqualsWhatTheMapsCouldNotHold) {
  // The counting is in the bodies both flavours share; one flavour's extra
  // load is enough (the kprobe one pairs every kind of call).
  if (flavour != AttachFlavour::kKprobe) GTEST_SKIP();
  constexpr std::uint32_t kClose = 64, kInfo = 40, kUdp = 32;
  LoaderOptions o;
  o.mapCapacity = {{"closeStateMap", kClose},
                   {"sessionInfoMap", kInfo},
                   {"udpSessionStateMap0", kUdp},
                   {"udpSessionStateMap1", kUdp}};
  LoadedProbes probes = loadProbes(o);
  ASSERT_TRUE(probes.objects);
  auto m = [&](const char* n) { return probes.objects->GetMap(n); };
  auto losses = [&] {
    auto c = ReadLossCounts(m("lossCount"));
    EXPECT_TRUE(c);
    return c ? *c : LossCounts{};
  };
  auto drainClosed = [&] { return ReadMap<ProcessSessionKey, CloseStateValue>(m("closeStateMap"), true).size(); };

  // Ended sessions: 50 connections one after another, 100 close records.
  for (int i = 0; i < 50; ++i) TcpPair("127.0.0.1", 0, "127.0.0.1", 0, 10).close();
  std::this_thread::sleep_for(200ms);
  const std::size_t endedHeld = drainClosed();
  EXPECT_EQ(endedHeld, kClose);
  EXPECT_EQ(losses()[MV_LOSS_CLOSE_STATE_FULL], 100 - endedHeld);

  // New sessions: 30 connections open at once, 60 sessions for 40 slots.
  {
    std::vector<std::unique_ptr<TcpPair>> open;
    for (int i = 0; i < 30; ++i) open.push_back(std::make_unique<TcpPair>("127.0.0.1", 0, "127.0.0.1", 0, 10));
    EXPECT_EQ(CountEntries(m("sessionInfoMap")), kInfo);
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t newHeld = drainClosed();
  EXPECT_EQ(newHeld, kInfo);
  EXPECT_EQ(losses()[MV_LOSS_SESSION_INFO_FULL], 60 - newHeld);
  EXPECT_EQ(losses()[MV_LOSS_CLOSE_STATE_FULL], 100 - endedHeld) << "nothing else lost at the close";

  // UDP: 50 datagrams to 50 ports, one flow each.
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  for (int p = 0; p < 50; ++p) {
    auto d = sa("127.0.0.1", 21000 + p);
    ASSERT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d), 1);
  }
  std::size_t udpHeld = 0;
  for (auto& [k, v] : ReadMap<ProcessSessionKey, SessionStateValue>(m("udpSessionStateMap1"), true))
    if (k.fourTuple.dport >= 21000 && k.fourTuple.dport < 21050) udpHeld += v.sendCount;
  EXPECT_EQ(udpHeld, kUdp);
  EXPECT_EQ(losses()[MV_LOSS_UDP_STATE_FULL], 50 - udpHeld);

  // A return that never ran leaves its call's entry behind; the thread's
  // next call finds it. Left behind here on purpose.
  const std::uint64_t self = threadKey();
  ASSERT_TRUE(m("udpSendSock").Update(self, Zeroed<ProcessSessionKey>()));
  auto d = sa("127.0.0.1", 21000);
  ASSERT_EQ(sendto(u, "x", 1, 0, reinterpret_cast<sockaddr*>(&d), sizeof d), 1);
  ::close(u);
  {
    TcpPair p("127.0.0.1", 0, "127.0.0.1", 0, 10);
    ASSERT_TRUE(m("sendSock").Update(self, std::uint64_t{1}));
    ASSERT_EQ(send(p.cfd, "x", 1, 0), 1);
  }
  EXPECT_EQ(losses()[MV_LOSS_RETURN], 2u);
  EXPECT_EQ(losses()[MV_LOSS_PAIRING_FULL], 0u);
  EXPECT_EQ(losses()[MV_LOSS_SESSION_STATE_FULL], 0u);
  (void)probes.Close();
  logs.clear();
}
