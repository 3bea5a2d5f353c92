// The agent's whole job inside a guest kernel (kprobes attach there only):
// the real morvia-vozi (supervisor and worker) reports to the collector,
// which runs in this process, while a client process and this process's
// servers exchange known TCP and UDP traffic. The guest's clock is moved so
// that the traffic falls into one harvest interval and the minute reports
// come at once instead of at the next wall-clock minute. It runs once per
// attachment flavour: kprobes, then BPF trampolines where the kernel has them.
//
// Where a Prometheus server travels along (MORVIA_VM_FILES=/usr/bin/prometheus),
// it also scrapes the worker's own metrics and health while a kernel map
// overflows and the collector goes away.
//
//   scripts/vm/guest-test.sh 6.1 build/tests/bpf/test_e2e_guest
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_files.h"
#include "guest/report_rows.h"
#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/value_type.h"
#include "support/eventually.h"
#include "support/prometheus_server.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/collector_server.h"

namespace {

using namespace std::chrono_literals;
using morvia::pack::LogSinkPack;
using morvia::pack::TagCountPack;

constexpr const char* kDir = "/tmp/e2e";
constexpr const char* kHome = "/tmp/e2e/home";
constexpr int64_t kPcode = 4711;

// Ports of the exchanges; the DNS-like one is 53.
struct Ports {
  int tcp4 = 18081, tcp6 = 18082, natTarget = 18083, loss = 18084, udp4 = 18085, udp6 = 18086, dns = 53;
};
const Ports kPorts;

using morvia::guest::ReadFile;
using morvia::guest::Sh;
using morvia::guest::WriteFile;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit) {
  return morvia::testsupport::Eventually(cond, limit, 100ms);
}

// ---- sockets -------------------------------------------------------------

sockaddr_storage addr(const char* ip, int port, socklen_t* len) {
  sockaddr_storage ss{};
  if (std::strchr(ip, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a->sin_addr);
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

void timeouts(int fd) {
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int boundSocket(const char* ip, int port, int type) {
  socklen_t len;
  auto a = addr(ip, port, &len);
  int fd = socket(a.ss_family, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    std::perror("bind");
    return -1;
  }
  if (type == SOCK_STREAM) listen(fd, 8);
  timeouts(fd);
  return fd;
}

// Every receive waits in poll first, as event-driven servers do (callers
// blocked inside recv are covered by the probe tests' blocked-callers case).
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 20000) == 1;
}

bool readExactly(int fd, size_t n) {
  std::vector<char> buf(4096);
  while (n > 0) {
    if (!readable(fd)) return false;
    ssize_t r = recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeBytes(int fd, size_t n) {
  std::vector<char> buf(n, 'm');
  size_t done = 0;
  while (done < n) {
    ssize_t w = send(fd, buf.data() + done, n - done, MSG_NOSIGNAL);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// ---- the client process ---------------------------------------------------

bool tcpExchange(const char* ip, int port, size_t send, size_t recv, bool loss = false) {
  socklen_t len;
  auto a = addr(ip, port, &len);
  int fd = socket(a.ss_family, SOCK_STREAM, 0);
  timeouts(fd);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    std::fprintf(stderr, "client: connect %s:%d: %s\n", ip, port, std::strerror(errno));
    close(fd);
    return false;
  }
  bool ok = true;
  if (!loss) {
    ok = writeBytes(fd, send) && readExactly(fd, recv);
  } else {
    // Small segments; in the middle the path drops every data segment for a
    // second, so the socket retransmits while the application keeps sending.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int i = 0; i < 10 && ok; ++i) ok = writeBytes(fd, 100);
    std::this_thread::sleep_for(100ms);
    // Dropped on the way in: a drop on the way out fails the send locally
    // instead of losing a segment in flight.
    Sh("nft add rule inet e2eloss in tcp dport " + std::to_string(port) + " drop");
    for (int i = 0; i < 20 && ok; ++i) {
      ok = writeBytes(fd, 100);
      std::this_thread::sleep_for(50ms);
    }
    Sh("nft flush chain inet e2eloss in");
    for (int i = 0; i < 10 && ok; ++i) ok = writeBytes(fd, 100);
    ok = ok && readExactly(fd, recv);
  }
  close(fd);
  return ok;
}

bool udpExchange(const char* ip, int port, int rounds, size_t send, size_t recv) {
  socklen_t len;
  auto a = addr(ip, port, &len);
  int fd = socket(a.ss_family, SOCK_DGRAM, 0);
  timeouts(fd);
  std::vector<char> buf(std::max(send, recv) + 16, 'u');
  bool ok = true;
  for (int i = 0; i < rounds && ok; ++i) {
    ok =
        sendto(fd, buf.data(), send, 0, reinterpret_cast<sockaddr*>(&a), len) == static_cast<ssize_t>(send) &&
        readable(fd) && ::recv(fd, buf.data(), buf.size(), 0) == static_cast<ssize_t>(recv);
  }
  close(fd);
  return ok;
}

// A DNS query for example.test, type A.
std::vector<unsigned char> dnsQuery() {
  std::vector<unsigned char> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"example", "test"}) {
    q.push_back(static_cast<unsigned char>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}
// The question echoed plus one A record of 16 bytes.
const size_t kDnsAnswerSize = dnsQuery().size() + 16;

bool dnsExchange() {
  socklen_t len;
  auto a = addr("127.0.0.1", kPorts.dns, &len);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeouts(fd);
  auto q = dnsQuery();
  unsigned char buf[512];
  bool ok = sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&a), len) ==
                static_cast<ssize_t>(q.size()) &&
            readable(fd) && recv(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(kDnsAnswerSize) &&
            buf[0] == 0x12 && (buf[2] & 0x80) != 0;
  close(fd);
  return ok;
}

// What the client does; the numbers are the ones the checks expect.
int runClient(int doneFd) {
  bool ok = true;
  auto step = [&ok](const char* what, bool done) {
    if (!done) std::fprintf(stderr, "client: %s failed: %s\n", what, std::strerror(errno));
    ok = ok && done;
  };
  for (int i = 0; i < 3; ++i) step("tcp4", tcpExchange("127.0.0.1", kPorts.tcp4, 3000, 1000));
  step("tcp6", tcpExchange("::1", kPorts.tcp6, 2000, 500));
  step("nat", tcpExchange("10.96.0.10", 80, 1000, 100));  // rewritten to the NAT target
  step("loss", tcpExchange("127.0.0.1", kPorts.loss, 4000, 4000, true));
  step("udp4", udpExchange("127.0.0.1", kPorts.udp4, 4, 100, 200));
  step("udp6", udpExchange("::1", kPorts.udp6, 2, 50, 60));
  step("dns", dnsExchange());
  char c = ok ? 'y' : 'n';
  (void)!write(doneFd, &c, 1);
  // Stays alive: the harvest describes the process when it tags the rows.
  for (;;) pause();
}

// ---- the servers ----------------------------------------------------------

struct Servers {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};

  void tcp(const char* ip, int port, int conns, size_t in, size_t out) {
    int lfd = boundSocket(ip, port, SOCK_STREAM);
    if (lfd < 0) {
      ++failures;
      return;
    }
    threads.emplace_back([=, this] {
      for (int i = 0; i < conns; ++i) {
        int fd = readable(lfd) ? accept(lfd, nullptr, nullptr) : -1;
        if (fd < 0) {
          ++failures;
          break;
        }
        timeouts(fd);
        if (!readExactly(fd, in) || !writeBytes(fd, out)) ++failures;
        char b;
        if (readable(fd)) (void)!recv(fd, &b, 1, 0);  // until the client closes
        close(fd);
      }
      close(lfd);
    });
  }
  void udp(const char* ip, int port, int rounds, size_t out) {
    int fd = boundSocket(ip, port, SOCK_DGRAM);
    if (fd < 0) {
      ++failures;
      return;
    }
    threads.emplace_back([=, this] {
      std::vector<char> buf(2048, 'r');
      for (int i = 0; i < rounds; ++i) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = readable(fd)
                        ? recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl)
                        : -1;
        if (n <= 0) {
          ++failures;
          break;
        }
        size_t len = out;
        if (port == kPorts.dns) {
          // Echo the question with the answer flags and one A record.
          std::vector<char> ans(buf.begin(), buf.begin() + n);
          ans[2] = static_cast<char>(0x81);
          ans[3] = static_cast<char>(0x80);
          ans[7] = 1;
          const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1};
          ans.insert(ans.end(), rr, rr + sizeof rr);
          std::memcpy(buf.data(), ans.data(), ans.size());
          len = ans.size();
        }
        sendto(fd, buf.data(), len, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
      close(fd);
    });
  }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

// ---- the collector ---------------------------------------------------------

using Sink = morvia::guest::PackCollector;

// ---- the clock -------------------------------------------------------------

void setClock(time_t t) {
  timespec ts{t, 0};
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) std::perror("clock_settime");
}

// The clock only moves forward past a waiting timer's deadline: a jump back
// would leave the agent's one-second ticker asleep for the difference. So
// the minutes used lie ahead: `base` is the start of the first minute X
// after now with X + 1 a quarter hour (the meter pack's minute).
time_t base = 0;

void chooseBase() {
  time_t now = time(nullptr) + 60;
  now -= now % 60;
  while ((now / 60 + 1) % 15 != 0) now += 60;
  base = now;
}

// Second s of minute X (minute 0) or X + 1 (minute 1).
time_t at(int minute, int second) { return base + minute * 60 + second; }

// ---- report rows -----------------------------------------------------------

using Row = morvia::guest::ReportRow;
using morvia::guest::RowsOf;

const Row* find(const std::vector<Row>& rows, const std::string& proto, const std::string& dir,
                const std::string& localPort, const std::string& foreignPort,
                const std::string& foreignIP = "") {
  for (const Row& r : rows)
    if (r.Text("protocol") == proto && r.Text("direction") == dir && r.Text("local_port") == localPort &&
        r.Text("foreign_port") == foreignPort && (foreignIP.empty() || r.Text("foreign_ip") == foreignIP))
      return &r;
  return nullptr;
}

void expectBytes(const Row& r, int64_t send, int64_t recv, int64_t header) {
  EXPECT_EQ(r.Int("send_packet_size"), send + r.Int("send_packet_count") * header) << r.Describe();
  EXPECT_EQ(r.Int("recv_packet_size"), recv + r.Int("recv_packet_count") * header) << r.Describe();
}

// ---- the operator endpoint and a Prometheus server --------------------------

constexpr int kMetricsPort = 9464;
constexpr int kPrometheusPort = 19090;
constexpr const char* kPrometheus = "/t/prometheus";  // put next to this binary by the guest harness

using morvia::testsupport::HttpAnswer;
using morvia::testsupport::LoopbackGet;
using morvia::testsupport::PrometheusServer;

// The newest kernel map of that name (the running worker's), or -1.
int agentMap(const std::string& name, bpf_map_info* info) {
  __u32 id = 0;
  int found = -1;
  while (bpf_map_get_next_id(id, &id) == 0) {
    int fd = bpf_map_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_map_info i{};
    __u32 len = sizeof i;
    if (bpf_obj_get_info_by_fd(fd, &i, &len) == 0 && name == i.name) {
      if (found >= 0) close(found);
      found = fd;
      *info = i;
    } else {
      close(fd);
    }
  }
  return found;
}

// Fills the map with keys no socket has until the kernel refuses one more,
// as a storm of sessions would; the entries added, or -1.
long fillMap(int fd, const bpf_map_info& info) {
  std::vector<unsigned char> key(info.key_size, 0xee), value(info.value_size, 0);
  long added = 0;
  for (uint32_t i = 0; i < 4 * info.max_entries; ++i) {
    std::memcpy(key.data(), &i, std::min<size_t>(sizeof i, key.size()));
    const int r = bpf_map_update_elem(fd, key.data(), value.data(), BPF_NOEXIST);
    if (r == 0) {
      ++added;
    } else if (r == -E2BIG) {
      return added;
    } else if (r != -EEXIST) {
      return -1;
    }
  }
  return -1;
}

// ---- the test --------------------------------------------------------------

// Whether a process runs the agent's binary (the supervisor's worker ends
// itself within a second of losing its parent).
bool agentRunning() {
  return Sh("for f in /proc/[0-9]*/cmdline; do grep -q e2e/morvia-vozi $f 2>/dev/null && exit 0; done; exit 1") ==
         0;
}

class EndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override {
    if (client_ > 0) kill(client_, SIGKILL), waitpid(client_, nullptr, 0);
    if (agent_ > 0) kill(agent_, SIGTERM), waitpid(agent_, nullptr, 0);
    // The next flavour starts on a quiet kernel.
    eventually([] { return !agentRunning(); }, 30s);
    if (HasFailure()) {
      Sh("tail -n 60 /tmp/e2e/home/logs/*WORKER* /tmp/e2e/agent.out 2>/dev/null; grep -v \"^.\\{19\\} *$\" "
         "/tmp/e2e/home/logs/NPM-BPF* | tail -n 150");
      std::lock_guard g(sink_.mu);
      for (auto& p : sink_.packs) {
        std::string cat;
        if (auto t = std::dynamic_pointer_cast<TagCountPack>(p)) cat = t->Category;
        if (auto l = std::dynamic_pointer_cast<LogSinkPack>(p)) cat = l->Category;
        std::printf("received type %d %s time %lld\n", p->GetPackType(), cat.c_str(),
                    static_cast<long long>(p->GetTime()));
        if (cat == "npm_process_tag_data")
          for (const Row& r : RowsOf(static_cast<TagCountPack&>(*p)))
            std::printf("  row %s\n", r.Describe().c_str());
      }
    }
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
    Sh("nft delete table ip e2enat 2>/dev/null; nft delete table inet e2eloss 2>/dev/null");
  }

  // The collector of one project on loopback, and the agent as installed
  // (its binary, configuration and tag rules) reporting to it with its
  // probes attached; moreConf: more lines of morvia.conf.
  void startAgent(const std::string& flavour, const std::string& moreConf) {
    ASSERT_EQ(Sh(std::string("rm -rf ") + kHome + " && mkdir -p " + kHome + " /var/run /etc"), 0);
    ASSERT_TRUE(WriteFile("/etc/os-release", "ID=debian\n"));
    auto secret = morvia::collector::RandomBytes(16);
    morvia::collector::CollectorOptions opt;
    opt.listen = "127.0.0.1:0";
    opt.project = morvia::crypto::AccessKey{kPcode, secret};
    server_ = std::make_unique<morvia::collector::CollectorServer>(opt, sink_, [](const std::string&) {});
    ASSERT_TRUE(server_->Listen().ok());
    serve_ = std::thread([this] { server_->Serve(); });

    const std::string agentBin = std::string(kDir) + "/morvia-vozi";
    ASSERT_TRUE(morvia::guest::WriteAgent(agentBin));
    ASSERT_TRUE(WriteFile(std::string(kHome) + "/tagrule.yaml",
                          "processType:\n  e2e-client-type: [\"e2eclient\"]\n"
                          "appName:\n  e2e-shop:\n    - process_tag: \"e2eclient\"\n"
                          "  e2e-backend:\n    - process_tag: \"test_e2e_guest\"\n"
                          "appNameDefault: \"process_type\"\n"));
    ASSERT_TRUE(
        WriteFile(std::string(kHome) + "/morvia.conf",
                  "accesskey=" + morvia::collector::MakeAccessKey(kPcode, secret) +
                      "\nmorvia.server.host=127.0.0.1\nnet_udp_port=" + std::to_string(server_->Port()) +
                      "\nintervalOption=1\ntagRuleConfig=" + kHome +
                      "/tagrule.yaml\nCPULimit=100\nbpf_logtype=1\nbpf_loglevel=1\nprobeAttach=" + flavour +
                      "\n" + moreConf));
    agent_ = spawn({agentBin}, {"MORVIA_NPM_HOME=/tmp/e2e/home", "MORVIA_HOME=/tmp/e2e/home",
                                "MORVIA_CONFIG_HOME=/tmp/e2e/home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    ASSERT_GT(agent_, 0);
    ASSERT_TRUE(eventually([&] { return sink_.connected.load(); }, 120s)) << "the agent never connected";
    // The probes are in once the loader logged its choice.
    ASSERT_TRUE(
        eventually([] { return Sh(std::string("grep -q 'BPF Attach' ") + kHome + "/logs/*") == 0; }, 240s))
        << "the probes never attached";
  }

  pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keepFd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      int out = open("/tmp/e2e/agent.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (keepFd < 0 && out >= 0) dup2(out, 1), dup2(out, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }

  Sink sink_;
  std::unique_ptr<morvia::collector::CollectorServer> server_;
  std::thread serve_;
  pid_t agent_ = -1, client_ = -1;
};

TEST_P(EndToEnd, SessionsSeenInTheKernelArriveAtTheCollector) {
  const std::string flavour = GetParam();
  // The NAT path of the client's fifth exchange, and the loss table.
  ASSERT_EQ(Sh("ip addr replace 10.244.1.5/32 dev lo && ip route replace 10.96.0.10/32 dev lo"), 0);
  ASSERT_EQ(Sh("nft add table ip e2enat && nft add chain ip e2enat out '{ type nat hook output priority "
               "-100; }' && "
               "nft add rule ip e2enat out ip daddr 10.96.0.10 tcp dport 80 dnat to 10.244.1.5:" +
               std::to_string(kPorts.natTarget) +
               " && nft add table inet e2eloss && nft add chain inet e2eloss in '{ type filter hook input "
               "priority 0; }'"),
            0);

  ASSERT_NO_FATAL_FAILURE(startAgent(flavour, ""));
  // Trampolines where asked for (every kernel of the matrix runs them), kprobes otherwise.
  EXPECT_EQ(Sh(std::string("grep 'BPF Attach' ") + kHome + "/logs/* | grep -q 'fentry/fexit: " +
               (flavour == "kprobe" ? "-;" : ".*tcp_recvmsg") + "'"),
            0);
  std::this_thread::sleep_for(1s);

  // Hold the clock at X:51..52 while the traffic runs: no harvest starts.
  chooseBase();
  setClock(at(0, 51));
  std::atomic<bool> hold{true};
  std::thread holder([&] {
    while (hold.load()) {
      std::this_thread::sleep_for(1200ms);
      if (hold.load()) setClock(at(0, 51));
    }
  });

  Servers servers;
  servers.tcp("127.0.0.1", kPorts.tcp4, 3, 3000, 1000);
  servers.tcp("::1", kPorts.tcp6, 1, 2000, 500);
  servers.tcp("10.244.1.5", kPorts.natTarget, 1, 1000, 100);
  servers.tcp("127.0.0.1", kPorts.loss, 1, 4000, 4000);
  servers.udp("127.0.0.1", kPorts.udp4, 4, 200);
  servers.udp("::1", kPorts.udp6, 2, 60);
  servers.udp("127.0.0.1", kPorts.dns, 1, 0);
  ASSERT_EQ(servers.failures.load(), 0);

  // The client is this binary under another name, so it is another process name.
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const std::string clientBin = std::string(kDir) + "/e2eclient";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  unlink(clientBin.c_str());
  ASSERT_EQ(symlink(self, clientBin.c_str()), 0);
  client_ = spawn({clientBin, "client", std::to_string(done[1])}, {}, done[1]);
  close(done[1]);
  char verdict = 0;
  ASSERT_EQ(read(done[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y') << "the client's exchanges failed";
  servers.join();
  EXPECT_EQ(servers.failures.load(), 0);
  hold = false;
  holder.join();

  // To X:56: the harvest at X+1:00 drains the closes and UDP entries, the
  // report follows; the session-end rows of X+1:05 go into the next minute.
  setClock(at(0, 56));
  ASSERT_TRUE(eventually([&] { return !sink_.Of<TagCountPack>("npm_process_tag_data").empty(); }, 60s))
      << "no minute report";
  auto reports = sink_.Of<TagCountPack>("npm_process_tag_data");
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_TRUE(eventually([] { return time(nullptr) >= at(1, 6); }, 60s));
  setClock(at(1, 56));
  ASSERT_TRUE(eventually([&] { return sink_.Of<TagCountPack>("npm_process_tag_data").size() >= 2; }, 60s))
      << "no second minute report";
  // Raw records ride on the next flushed pack (the ping every 5 seconds).
  eventually([&] { return sink_.Of<LogSinkPack>("#udp_outbound_session_state").size() >= 2; }, 30s);

  const auto traffic = RowsOf(*reports[0]);
  const auto after = RowsOf(*sink_.Of<TagCountPack>("npm_process_tag_data")[1]);
  // What the collector got: the sessions the kernel saw, as reported.
  for (const auto* rows : {&traffic, &after}) {
    std::printf("npm_process_tag_data, %zu rows:\n", rows->size());
    for (const Row& r : *rows) std::printf("  %s\n", r.Describe().c_str());
  }
  const std::string p4 = std::to_string(kPorts.tcp4);

  // Three sessions from one process to one server port: one row, local port merged away.
  const Row* out4 = find(traffic, "TCP", "OUT", "0", p4, "127.0.0.1");
  ASSERT_TRUE(out4);
  EXPECT_EQ(out4->Int("session_count"), 3) << out4->Describe();
  EXPECT_GE(out4->Int("row_count"), 3);
  expectBytes(*out4, 9000, 3000, 66);
  EXPECT_EQ(out4->Text("app_name"), "e2e-shop");
  EXPECT_EQ(out4->Text("process_type"), "e2e-client-type");
  EXPECT_NE(out4->Text("cmdline").find("e2eclient client"), std::string::npos);
  EXPECT_EQ(out4->Text("type"), "SESSION");
  EXPECT_GT(out4->Float("max_latency"), 0.0f);
  EXPECT_GE(out4->Float("avg_jitter"), 0.0f);
  EXPECT_EQ(out4->Int("nat_flag"), 0);
  EXPECT_TRUE(out4->Null("nat_ip"));

  const Row* in4 = find(traffic, "TCP", "IN", p4, "0");
  ASSERT_TRUE(in4);
  EXPECT_EQ(in4->Int("session_count"), 3);
  // The kernel counts each client's FIN as one received byte; the report counts payload only.
  expectBytes(*in4, 3000, 9000, 66);
  EXPECT_EQ(in4->Text("app_name"), "e2e-backend");

  const Row* out6 = find(traffic, "TCP", "OUT", "0", std::to_string(kPorts.tcp6), "::1");
  ASSERT_TRUE(out6);
  EXPECT_EQ(out6->Text("local_ip"), "::1");
  expectBytes(*out6, 2000, 500, 86);
  EXPECT_TRUE(find(traffic, "TCP", "IN", std::to_string(kPorts.tcp6), "0"));

  const Row* nat = find(traffic, "TCP", "OUT", "0", "80");
  ASSERT_TRUE(nat);
  EXPECT_EQ(nat->Text("foreign_ip"), "10.244.1.5");
  EXPECT_EQ(nat->Text("nat_ip"), "10.244.1.5");
  EXPECT_EQ(nat->Int("nat_flag"), 1);
  expectBytes(*nat, 1000, 100, 66);

  const Row* lossy = find(traffic, "TCP", "OUT", "0", std::to_string(kPorts.loss));
  ASSERT_TRUE(lossy);
  EXPECT_GT(lossy->Int("retransmission_count") + lossy->Int("lost_count"), 0) << lossy->Describe();
  EXPECT_GE(lossy->Int("send_packet_size"), 4000 + lossy->Int("send_packet_count") * 66);

  const Row* udpOut = find(traffic, "UDP", "OUT", "0", std::to_string(kPorts.udp4));
  ASSERT_TRUE(udpOut);
  EXPECT_EQ(udpOut->Int("send_packet_count"), 4);
  EXPECT_EQ(udpOut->Int("recv_packet_count"), 4);
  expectBytes(*udpOut, 400, 800, 42);
  for (const char* c : {"max_latency", "avg_latency", "avg_jitter", "retransmission_count", "tot_latency"})
    EXPECT_TRUE(udpOut->Null(c)) << c;
  const Row* udpIn = find(traffic, "UDP", "IN", std::to_string(kPorts.udp4), "0");
  ASSERT_TRUE(udpIn);
  expectBytes(*udpIn, 800, 400, 42);
  const Row* udp6 = find(traffic, "UDP", "OUT", "0", std::to_string(kPorts.udp6), "::1");
  ASSERT_TRUE(udp6);
  expectBytes(*udp6, 100, 120, 62);
  const Row* dns = find(traffic, "UDP", "OUT", "0", "53");
  ASSERT_TRUE(dns);
  expectBytes(*dns, static_cast<int64_t>(dnsQuery().size()), kDnsAnswerSize, 42);
  EXPECT_TRUE(find(traffic, "UDP", "IN", "53", "0"));

  // The harvest after the closes: a session-end row for every exchange.
  for (const Row* r : {out4, in4, out6, nat, lossy, udpOut, udpIn, udp6, dns}) {
    const Row* end = find(after, r->Text("protocol"), r->Text("direction"), r->Text("local_port"),
                          r->Text("foreign_port"), r->Text("foreign_ip"));
    ASSERT_TRUE(end) << "no session-end row for " << r->Describe();
    EXPECT_EQ(end->Text("type"), "CLOSE_EVENT");
    EXPECT_EQ(end->Int("send_packet_count"), 0);
    EXPECT_EQ(end->Int("session_count"), 0);
    EXPECT_TRUE(end->Null("session_count_logbits"));
  }

  // The tag list names the local endpoints.
  auto lists = sink_.Of<TagCountPack>("npm_process_tag_list");
  ASSERT_FALSE(lists.empty());
  bool server = false, client = false;
  for (const Row& r : RowsOf(*lists[0])) {
    if (r.Text("foreign_port") == p4 && r.Text("foreign_app_name") == "e2e-backend")
      server = r.Int("local_inbound_check") == 0;
    if (r.Text("foreign_port") == "0" && r.Text("foreign_app_name") == "e2e-shop")
      client = r.Int("local_inbound_check") == 1;
  }
  EXPECT_TRUE(server);
  EXPECT_TRUE(client);

  // Raw session log records of the traffic rows, not of the session-end rows.
  bool rawTcp = false, rawNat = false;
  for (auto& p : sink_.Of<LogSinkPack>("#tcp_outbound_session_state")) {
    if (p->Tags->GetString("foreign_port") == p4) {
      rawTcp = p->Tags->GetString("process_tag") == "e2eclient" &&
               p->Tags->GetString("app_name") == "e2e-shop" &&
               p->Fields->GetString("session_count.n") == "3" && p->Fields->ContainsKey("avg_latency.n");
    }
    if (p->Tags->GetString("foreign_port") == "80")
      rawNat = p->Tags->GetString("foreign_raw_ip") == "10.96.0.10" &&
               p->Tags->GetString("foreign_ip") == "10.244.1.5";
  }
  EXPECT_TRUE(rawTcp);
  EXPECT_TRUE(rawNat);
  EXPECT_FALSE(sink_.Of<LogSinkPack>("#tcp_inbound_session_state").empty());
  auto rawUdp = sink_.Of<LogSinkPack>("#udp_outbound_session_state");
  ASSERT_FALSE(rawUdp.empty());
  EXPECT_FALSE(rawUdp[0]->Fields->ContainsKey("max_latency.n"));
  EXPECT_EQ(rawUdp.size(), 3u);  // UDP v4, v6 and DNS; no session-end rows

  // The meter pack of the quarter hour, and the liveness pings.
  EXPECT_FALSE(sink_.Of<TagCountPack>("meter").empty());
  EXPECT_GT(sink_.Count(morvia::pack::PACK_SM_PING), 0u);
}

INSTANTIATE_TEST_SUITE_P(Flavours, EndToEnd, ::testing::Values("kprobe", "auto"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// What an operator's Prometheus sees of the worker with its probes attached:
// map fill, a kernel map overflowing as a counter rising, health and the
// collector connection going away.
class OperatorView : public EndToEnd {};

TEST_F(OperatorView, PrometheusScrapesTheWorker) {
  if (access(kPrometheus, X_OK) != 0)
    GTEST_SKIP() << "no Prometheus in this guest (MORVIA_VM_FILES=/usr/bin/prometheus brings it)";
  ASSERT_NO_FATAL_FAILURE(
      startAgent("auto", "metricsAddress=127.0.0.1:" + std::to_string(kMetricsPort) + "\n"));
  ASSERT_EQ(Sh("rm -rf /tmp/prometheus && mkdir -p /tmp/prometheus"), 0);
  PrometheusServer prom(kPrometheus, "/tmp/prometheus", kPrometheusPort,
                        "127.0.0.1:" + std::to_string(kMetricsPort));
  std::optional<double> last;
  ASSERT_TRUE(prom.Sees(
      "up{job=\"morvia\"}", [](double v) { return v == 1; }, 120s, &last))
      << "Prometheus never scraped the worker\n"
      << prom.Log();

  EXPECT_TRUE(prom.Sees(
      "sum(morvia_probes_attached)", [](double v) { return v > 0; }, 10s, &last));
  EXPECT_TRUE(prom.Sees(
      "morvia_collector_connected", [](double v) { return v == 1; }, 10s, &last));
  HttpAnswer ready = LoopbackGet(kMetricsPort, "/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  EXPECT_TRUE(ready.body.starts_with("ready: ")) << ready.body;
  HttpAnswer live = LoopbackGet(kMetricsPort, "/healthz");
  EXPECT_EQ(live.status, 200) << live.body;
  EXPECT_TRUE(live.body.starts_with("ok: scheduler ticked")) << live.body;

  // The session map filled to its capacity: the gauges show it full.
  bpf_map_info info{};
  const int map = agentMap("sessionInfoMap", &info);
  ASSERT_GE(map, 0) << "the worker's session map is not loaded";
  const std::string sel = "{map=\"sessionInfoMap\"}";
  EXPECT_TRUE(prom.Sees(
      "morvia_map_capacity" + sel, [&](double v) { return v == info.max_entries; }, 10s, &last))
      << (last ? *last : -1);
  ASSERT_GT(fillMap(map, info), 0);
  EXPECT_TRUE(prom.Sees(
      "morvia_map_entries" + sel, [&](double v) { return v == info.max_entries; }, 20s, &last))
      << (last ? *last : -1);

  // Each new connection the probes cannot record shows as the counter rising.
  const std::string overflows = "sum(morvia_map_full_total" + sel + ") or vector(0)";
  const std::optional<double> before = prom.Query(overflows);
  ASSERT_TRUE(before);
  // The kernel's own count: each session that met the full map, counted when it ends.
  const std::string lost = "sum(morvia_dropped_total{what=\"session\",cause=\"map_full\"}) or vector(0)";
  const std::optional<double> lostBefore = prom.Query(lost);
  ASSERT_TRUE(lostBefore);
  int lfd = boundSocket("127.0.0.1", 18090, SOCK_STREAM);
  ASSERT_GE(lfd, 0);
  for (int round = 1; round <= 2; ++round) {
    ASSERT_GE(fillMap(map, info), 0);  // slots the kernel freed since
    socklen_t len;
    auto a = addr("127.0.0.1", 18090, &len);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), len), 0);
    int s = accept(lfd, nullptr, nullptr);
    EXPECT_TRUE(writeBytes(c, 100) && readExactly(s, 100));
    close(c);
    close(s);
    EXPECT_TRUE(prom.Sees(
        overflows, [&](double v) { return v >= *before + round; }, 40s, &last))
        << "round " << round << ": " << (last ? *last : -1) << " after " << *before;
    EXPECT_TRUE(prom.Sees(
        lost, [&](double v) { return v >= *lostBefore + round; }, 40s, &last))
        << "round " << round << ": " << (last ? *last : -1) << " sessions lost after " << *lostBefore;
  }
  close(lfd);
  close(map);

  // The collector goes away: the connection gauge falls, readiness fails, liveness holds.
  server_->Stop();
  serve_.join();
  server_.reset();
  EXPECT_TRUE(prom.Sees(
      "morvia_collector_connected", [](double v) { return v == 0; }, 30s, &last));
  EXPECT_TRUE(eventually([&] { return (ready = LoopbackGet(kMetricsPort, "/readyz")).status == 503; }, 10s));
  EXPECT_EQ(ready.body, "not ready: collector session not established\n");
  EXPECT_EQ(LoopbackGet(kMetricsPort, "/healthz").status, 200);
  if (HasFailure()) std::printf("%s\n", prom.Log().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "client") return runClient(std::atoi(argv[2]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
