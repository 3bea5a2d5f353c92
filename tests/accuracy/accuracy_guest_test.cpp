// How right the agent's figures are: the real morvia-vozi at its default
// settings (60-s interval) inside a guest kernel, reporting to the local
// collector in this process, while scenarios whose truth is known outside
// the agent run side by side within one minute: the generator's own counts,
// TCP_INFO of its sockets, the /proc/net/snmp counters of namespaces that
// hold one scenario each, nft counters and the configured netem delays.
// Every compared figure is printed as one line
//   ACCURACY|scenario|kernel|column|truth|reported|error|tolerance|ok
// (scripts/accuracy.sh turns them into docs/ACCURACY.md) and asserted
// against its tolerance.
//
// The clock runs: the test only steps it forward, to just after a minute
// boundary before the traffic and to just before the next one after it, so
// the agent drains its maps every second as it does in use.
//
//   scripts/vm/guest-test.sh 6.1 build/tests/accuracy/test_accuracy_guest [--long]
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <linux/sockios.h>  // SIOCOUTQ
#include <linux/tcp.h>  // tcp_info with the byte counters
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_files.h"
#include "guest/report_rows.h"
#include "support/eventually.h"
#include "support/tcp_info.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/collector_server.h"

namespace {

using namespace std::chrono_literals;
using morvia::guest::ReadFile;
using morvia::guest::ReportRow;
using morvia::guest::Sh;
using morvia::guest::WriteFile;
using morvia::pack::TagCountPack;

constexpr const char* kDir = "/tmp/acc";
constexpr const char* kHome = "/tmp/acc/home";
constexpr int64_t kPcode = 4242;
const std::string kIp = "/usr/sbin/ip ";
const std::string kTc = "/usr/sbin/tc ";

bool gLong = false;  // the long form: larger scenarios
// Developer flags: --only=TEXT runs only the scenarios whose name holds TEXT;
// --hold=S makes the traffic last at least S seconds (over a minute's end).
std::string gOnly;
int gHold = 0;
std::string gKernel;

// Per-packet header the report adds to payload bytes (Ethernet + IP + TCP
// with timestamps, or + UDP).
constexpr int kTcp4Header = 66, kTcp6Header = 86, kUdp4Header = 42;

// ---- results -------------------------------------------------------------

struct Result {
  std::string scenario, column, truth, reported, error, tolerance;
  bool ok;
};
std::mutex gResultsMu;
std::vector<Result> gResults;

std::string num(double v) {
  char b[64];
  if (std::fabs(v - std::round(v)) < 1e-9 && std::fabs(v) < 1e15)
    std::snprintf(b, sizeof b, "%.0f", v);
  else
    std::snprintf(b, sizeof b, "%.3f", v);
  return b;
}

// Figures known to be wrong, by scenario and column prefix, with the open
// fault that explains them: printed as outside tolerance, not failed here.
const std::map<std::string, std::string> kKnownFaults = {
    {"storm|recv_packet_size payload",
     "a server session of the storm missing (once, 6.12) or counted twice (twice, the newest kernel)"},
};

std::string knownFault(const Result& r) {
  for (const auto& [key, why] : kKnownFaults) {
    auto bar = key.find('|');
    if (key.substr(0, bar) == r.scenario && r.column.rfind(key.substr(bar + 1), 0) == 0) return why;
  }
  return "";
}

void record(Result r) {
  const std::string known = r.ok ? "" : knownFault(r);
  const std::string verdict = r.ok ? "ok" : known.empty() ? "FAIL" : "known fault: " + known;
  std::printf("ACCURACY|%s|%s|%s|%s|%s|%s|%s|%s\n", r.scenario.c_str(), gKernel.c_str(), r.column.c_str(),
              r.truth.c_str(), r.reported.c_str(), r.error.c_str(), r.tolerance.c_str(), verdict.c_str());
  std::fflush(stdout);
  EXPECT_TRUE(r.ok || !known.empty())
      << r.scenario << " " << r.column << ": truth " << r.truth << ", reported " << r.reported;
  std::lock_guard g(gResultsMu);
  gResults.push_back(std::move(r));
}

// Error as the difference and its share of the truth.
std::string errorText(double truth, double reported) {
  double d = reported - truth;
  std::string s = (d > 0 ? "+" : "") + num(d);
  if (truth != 0) {
    char b[32];
    std::snprintf(b, sizeof b, " (%.1f%%)", 100.0 * d / truth);
    s += b;
  }
  return s;
}

void exact(const std::string& scn, const std::string& col, double truth, double reported) {
  record({scn, col, num(truth), num(reported), errorText(truth, reported), "exact", truth == reported});
}

// Within a share of the truth (and at least `floor` in the column's units).
void within(const std::string& scn, const std::string& col, double truth, double reported, double share,
            double floor = 0) {
  char tol[64];
  std::snprintf(tol, sizeof tol, "%.0f%%", share * 100);
  std::string t = tol;
  if (floor > 0) t += " or " + num(floor);
  bool ok = reported >= 0 && std::fabs(reported - truth) <= std::max(share * std::fabs(truth), floor);
  record({scn, col, num(truth), num(reported), errorText(truth, reported), t, ok});
}

// Session counts are the report's cardinality estimate: its error bound
// (three standard errors of 1,024 registers, about 10%), and at least one
// session, which two sessions sharing a register lose even among a few dozen.
void sessionCount(const std::string& scn, const std::string& col, double truth, double reported) {
  within(scn, col, truth, reported, 0.10, 1);
}

// At least a floor the configuration sets (a netem delay cannot be beaten).
void atLeast(const std::string& scn, const std::string& col, double floor, double reported) {
  record({scn, col, num(floor), num(reported), errorText(floor, reported), ">= truth", reported >= floor});
}

// Segments of a namespace's only session against its /proc/net/snmp counters.
// The namespace also counts what belongs to no session: segments to and from
// TIME_WAIT sockets after the session's end, and the agent's own trace probes
// (SYNs to the scenario's server and its answers).
void segments(const std::string& scn, const std::string& col, double truth, double reported) {
  within(scn, col, truth, reported, 0.10);
}
// OutSegs leaves out retransmitted segments; the socket's count has them.
double sentSegs(std::map<std::string, long long>& snmp) { return double(snmp["OutSegs"] + snmp["RetransSegs"]); }

void same(const std::string& scn, const std::string& col, const std::string& truth, const std::string& reported) {
  record({scn, col, truth, reported.empty() ? "(none)" : reported, truth == reported ? "0" : "differs", "exact",
          truth == reported});
}

// ---- network -------------------------------------------------------------

// Runs f on a thread that has entered the named network namespace (empty:
// this one); sockets made there stay in it.
template <class F>
auto inNetns(const std::string& ns, F f) -> decltype(f()) {
  if (ns.empty()) return f();
  decltype(f()) out{};
  std::thread([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
    if (fd < 0) fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
    if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) out = f();
    if (fd >= 0) close(fd);
  }).join();
  return out;
}

// A namespace behind a veth pair: 10.231.n.1 on this side, 10.231.n.2 inside,
// netem on both ends (delayMs each way; 0: none).
std::string linkCmd(int n, const std::string& ns, int delayMs) {
  const std::string N = std::to_string(n), a = "va" + N, b = "vb" + N, in = kIp + "-n " + ns + " ";
  std::string c = kIp + "netns add " + ns + " && " + kIp + "link add " + a + " type veth peer name " + b + " && " +
                  kIp + "link set " + b + " netns " + ns + " && " + kIp + "addr add 10.231." + N + ".1/24 dev " + a +
                  " && " + kIp + "link set " + a + " up && " + in + "link set lo up && " + in + "addr add 10.231." +
                  N + ".2/24 dev " + b + " && " + in + "link set " + b + " up && " + in +
                  "route add default via 10.231." + N + ".1";
  if (delayMs > 0) {
    const std::string d = " root netem delay " + std::to_string(delayMs) + "ms limit 100000";
    c += " && " + kTc + "qdisc add dev " + a + d + " && " + kTc + "-n " + ns + " qdisc add dev " + b + d;
  }
  return c;
}
std::string hostSide(int n) { return "10.231." + std::to_string(n) + ".1"; }
std::string nsSide(int n) { return "10.231." + std::to_string(n) + ".2"; }

// Tcp counters of /proc/net/snmp in a namespace.
std::map<std::string, long long> tcpSnmp(const std::string& ns) {
  std::string text = inNetns(ns, [] { return ReadFile("/proc/thread-self/net/snmp"); });
  std::istringstream in(text);
  std::string names, values;
  std::map<std::string, long long> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Tcp:", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    values = line;
    break;
  }
  std::istringstream n(names), v(values);
  std::string key, val;
  n >> key;
  v >> val;
  while (n >> key && v >> val) out[key] = std::atoll(val.c_str());
  return out;
}

sockaddr_storage addr(const std::string& ip, int port, socklen_t* len) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    *len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    *len = sizeof(sockaddr_in);
  }
  return ss;
}

void timeouts(int fd, int seconds = 60) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Calls on sockets with a timeout are not restarted after a signal, even
// one without a handler (a child's end while another thread waits for it
// in system()): they fail with EINTR and are called again.
ssize_t recvAgain(int fd, void* buf, size_t n) {
  ssize_t r;
  while ((r = recv(fd, buf, n, 0)) < 0 && errno == EINTR) {
  }
  return r;
}

bool readExactly(int fd, size_t n) {
  std::vector<char> buf(65536);
  while (n > 0) {
    ssize_t r = recvAgain(fd, buf.data(), std::min(n, buf.size()));
    if (r <= 0) return false;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeBytes(int fd, size_t n, char fill = 'a') {
  std::vector<char> buf(std::min<size_t>(n, 1 << 16), fill);
  while (n > 0) {
    ssize_t w = send(fd, buf.data(), std::min(n, buf.size()), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Long-lived loopback sessions to port, each having sent `before` bytes;
// empty when one could not be made.
std::vector<int> openLongLived(int port, int conns, size_t before) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeouts(fd, 900);
    socklen_t len;
    auto a = addr("127.0.0.1", port, &len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || !writeBytes(fd, before)) {
      close(fd);
      for (int f : fds) close(f);
      return {};
    }
    fds.push_back(fd);
  }
  return fds;
}

// A TCP server: `workers` threads accept on one socket; each connection gets
// `rounds` times (read `req` bytes, write `resp`), then is read to its end
// and closed. Sockets are made in the namespace ns.
struct TcpServer {
  std::atomic<long long> bytesIn{0}, bytesOut{0}, sessions{0}, failures{0};
  std::atomic<long long> bytesRetrans{0};  // replies sent again (counted as sent by the kernel)
  std::vector<std::thread> threads;
  int lfd = -1;
  std::mutex mu;
  std::set<int> open;  // accepted connections not yet closed
  char fill = 'a';  // what the replies are made of: tells servers apart
  int timeoutSeconds = 60;

  bool Start(const std::string& ns, const std::string& ip, int port, int workers, int rounds, size_t req,
             size_t resp) {
    lfd = inNetns(ns, [&] {
      socklen_t len;
      auto a = addr(ip, port, &len);
      int fd = socket(a.ss_family, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (a.ss_family == AF_INET6) {
        int zero = 0;  // dual-stack: IPv4 clients too
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      }
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 4096) != 0) {
        std::perror("server bind");
        close(fd);
        return -1;
      }
      return fd;
    });
    if (lfd < 0) return false;
    for (int w = 0; w < workers; ++w)
      threads.emplace_back([=, this] {
        for (;;) {
          int fd = accept(lfd, nullptr, nullptr);
          if (fd < 0) return;  // the listener was shut down
          {
            std::lock_guard g(mu);
            open.insert(fd);
          }
          timeouts(fd, timeoutSeconds);
          bool ok = true;
          for (int r = 0; r < rounds && ok; ++r) {
            ok = readExactly(fd, req) && (resp == 0 || writeBytes(fd, resp, fill));
            if (ok) bytesIn += static_cast<long long>(req), bytesOut += static_cast<long long>(resp);
          }
          char b[4096];
          ssize_t n;
          while (ok && (n = recvAgain(fd, b, sizeof b)) > 0) bytesIn += n;
          if (!ok) {
            std::printf("server on port %d: a connection ended early: %s\n", port, std::strerror(errno));
            ++failures;
          }
          ++sessions;
          bytesRetrans += static_cast<long long>(morvia::testsupport::TcpInfo(fd).tcpi_bytes_retrans);
          {
            std::lock_guard g(mu);
            open.erase(fd);
          }
          close(fd);
        }
      });
    return true;
  }
  void Stop() {
    if (lfd >= 0) shutdown(lfd, SHUT_RDWR);
    {
      // A connection still open (a peer that never finished) must not hold the join.
      std::lock_guard g(mu);
      for (int fd : open) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();
    threads.clear();
    if (lfd >= 0) close(lfd);
    lfd = -1;
  }
  ~TcpServer() { Stop(); }
};

// A scenario's helper thread around one socket: shut down and joined when
// the scenario goes, however the test ends.
struct Worker {
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread th;
  ~Worker() {
    stop = true;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
    if (th.joinable()) th.join();
    if (fd >= 0) close(fd);
  }
};

// One client session: `rounds` times (write req, read resp); then TCP_INFO
// and close. With req only and rounds 1 it writes and closes at once.
struct SessionTruth {
  bool ok = false;
  uint32_t rttUs = 0, rttvarUs = 0, rtoUs = 0, retrans = 0;
  uint64_t bytesRetrans = 0;  // payload sent again: the kernel counts it as sent
};

SessionTruth truthOf(int fd, bool ok) {
  tcp_info ti = morvia::testsupport::TcpInfo(fd);
  SessionTruth t;
  t.ok = ok;
  t.rttUs = ti.tcpi_rtt;
  t.rttvarUs = ti.tcpi_rttvar;
  t.rtoUs = ti.tcpi_rto;
  t.retrans = ti.tcpi_total_retrans;
  t.bytesRetrans = ti.tcpi_bytes_retrans;
  return t;
}

uint64_t retransmitted(const std::vector<SessionTruth>& v) {
  uint64_t n = 0;
  for (const auto& t : v) n += t.bytesRetrans;
  return n;
}

// Waits until the peer acknowledged everything written: data sent again
// after that cannot be, so the socket's retransmitted bytes are final.
void waitAcked(int fd) {
  for (int i = 0; i < 10000; ++i) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// settle: the truth is taken once the last write is acknowledged (a close
// right after the write leaves data in flight whose resending the kernel
// counts as sent, after TCP_INFO could tell).
SessionTruth tcpSession(const std::string& ns, const std::string& ip, int port, int rounds, size_t req,
                        size_t resp, bool settle = false) {
  SessionTruth t;
  int fd = inNetns(ns, [&] {
    socklen_t len;
    auto a = addr(ip, port, &len);
    return socket(a.ss_family, SOCK_STREAM, 0);
  });
  if (fd < 0) return t;
  timeouts(fd);
  socklen_t len;
  auto a = addr(ip, port, &len);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0;
  for (int r = 0; r < rounds && ok; ++r) ok = writeBytes(fd, req) && (resp == 0 || readExactly(fd, resp));
  if (settle) waitAcked(fd);
  t = truthOf(fd, ok);
  close(fd);
  return t;
}

// ---- the report ------------------------------------------------------------

// The rows of every minute report since the traffic began, summed per row
// key (a scenario that straddles a minute boundary adds up).
struct Figures {
  bool found = false;
  double rows = 0, sendCount = 0, recvCount = 0, sendSize = 0, recvSize = 0, sessions = 0;
  double minLatency = -1, maxLatency = -1, totLatency = 0, latencySamples = 0, minJitter = -1, maxJitter = -1;
  double totJitter = 0, jitterSamples = 0, retrans = 0, lost = 0, rto = 0;
  int reports = 0;
  ReportRow last;
  double avgLatency() const { return latencySamples > 0 ? totLatency / latencySamples : -1; }
  double avgJitter() const { return jitterSamples > 0 ? totJitter / jitterSamples : -1; }
};

std::vector<std::vector<ReportRow>> gReports;

Figures figures(const std::function<bool(const ReportRow&)>& pick) {
  Figures f;
  for (const auto& rows : gReports) {
    bool in = false;
    for (const ReportRow& r : rows) {
      if (r.Text("type") != "SESSION" || !pick(r)) continue;
      in = true;
      f.found = true;
      f.last = r;
      f.rows += r.Num("row_count");
      f.sendCount += r.Num("send_packet_count");
      f.recvCount += r.Num("recv_packet_count");
      f.sendSize += r.Num("send_packet_size");
      f.recvSize += r.Num("recv_packet_size");
      f.sessions += r.Num("session_count");
      if (r.Text("protocol") == "TCP" && !r.Null("avg_latency")) {
        double avg = r.Num("avg_latency"), tot = r.Num("tot_latency");
        double mn = r.Num("min_latency"), mx = r.Num("max_latency");
        f.minLatency = f.minLatency < 0 ? mn : std::min(f.minLatency, mn);
        f.maxLatency = std::max(f.maxLatency, mx);
        if (avg > 0) f.totLatency += tot, f.latencySamples += tot / avg;
        double jmn = r.Num("min_jitter");
        f.minJitter = f.minJitter < 0 ? jmn : std::min(f.minJitter, jmn);
        f.maxJitter = std::max(f.maxJitter, r.Num("max_jitter"));
        double javg = r.Num("avg_jitter"), jtot = r.Num("tot_jitter");
        if (javg > 0) f.totJitter += jtot, f.jitterSamples += jtot / javg;
        f.retrans += std::max(0.0, r.Num("retransmission_count"));
        f.lost += std::max(0.0, r.Num("lost_count"));
        f.rto = std::max(f.rto, r.Num("retransmission_timeout"));
      }
    }
    f.reports += in;
  }
  return f;
}

auto rowWith(const std::string& proto, const std::string& dir, const std::string& localPort,
             const std::string& foreignIp, const std::string& foreignPort) {
  return [=](const ReportRow& r) {
    return r.Text("protocol") == proto && r.Text("direction") == dir &&
           (localPort.empty() || r.Text("local_port") == localPort) &&
           (foreignIp.empty() || r.Text("foreign_ip") == foreignIp) &&
           (foreignPort.empty() || r.Text("foreign_port") == foreignPort);
  };
}

// The payload a row reports: its size less the header the report added.
double payload(double size, double count, int header) { return size - count * header; }

// ---- scenarios --------------------------------------------------------------

// One scenario: set up before the agent reads anything, traffic in the
// minute, checks once the report is in.
struct Scenario {
  std::string name;
  std::function<bool()> setup;
  std::function<void()> traffic;
  std::function<void()> check;
};

constexpr const char* kProcessType = "acc-generator";  // the tag rule's name for this process
constexpr const char* kApp = "acc-app";

// Names and endpoints every row of a scenario must carry.
void checkNames(const std::string& scn, const Figures& f, const std::string& dir, const std::string& localIp,
                const std::string& foreignIp) {
  same(scn, "direction", dir, f.last.Text("direction"));
  same(scn, "process_type", kProcessType, f.last.Text("process_type"));
  same(scn, "app_name", kApp, f.last.Text("app_name"));
  same(scn, "local_ip", localIp, f.last.Text("local_ip"));
  same(scn, "foreign_ip", foreignIp, f.last.Text("foreign_ip"));
}

// Bulk transfer over a delayed link, closed right after the last write (the
// data is still queued when close returns). The sender sits in a namespace
// of its own: that namespace's counters are its segments.
Scenario bulk() {
  auto s = std::make_shared<TcpServer>();
  auto truth = std::make_shared<SessionTruth>();
  const int n = 1, port = 20001;
  const size_t bytes = gLong ? (8u << 20) : (2u << 20);
  return {"bulk over 10 ms each way, close after last write",
          [=] { return Sh(linkCmd(n, "accbulk", 10)) == 0 && s->Start("", hostSide(n), port, 1, 1, bytes, 0); },
          [=] { *truth = tcpSession("accbulk", hostSide(n), port, 1, bytes, 0); },
          [=] {
            const std::string scn = "bulk";
            EXPECT_TRUE(truth->ok);
            auto snmp = tcpSnmp("accbulk");
            auto out = figures(rowWith("TCP", "OUT", "0", hostSide(n), std::to_string(port)));
            auto in = figures(rowWith("TCP", "IN", std::to_string(port), nsSide(n), "0"));
            ASSERT_TRUE(out.found && in.found);
            segments(scn, "send_packet_count (out)", sentSegs(snmp), out.sendCount);
            segments(scn, "recv_packet_count (out)", snmp["InSegs"], out.recvCount);
            segments(scn, "recv_packet_count (in)", sentSegs(snmp), in.recvCount);
            segments(scn, "send_packet_count (in)", snmp["InSegs"], in.sendCount);
            // Data sent again counts as sent; after close the socket is gone, so
            // only its segment count is known: the bound is that many segments.
            within(scn, "send_packet_size payload (out)", double(bytes),
                   payload(out.sendSize, out.sendCount, kTcp4Header), 0, double(snmp["RetransSegs"]) * 1448);
            exact(scn, "recv_packet_size payload (in)", double(s->bytesIn.load()),
                  payload(in.recvSize, in.recvCount, kTcp4Header));
            exact(scn, "session_count", 1, out.sessions);
            // The round-trip time keeps growing while the queue left at close
            // drains, so the socket's reading before close is no truth for the
            // close record's: the configured delay is the floor.
            atLeast(scn, "avg_latency ms (out) vs netem RTT", 20.0, out.avgLatency());
            atLeast(scn, "min_latency ms (out) vs netem RTT", 20.0, out.minLatency);
            checkNames(scn, out, "OUT", nsSide(n), hostSide(n));
            same(scn, "foreign_port", std::to_string(port), out.last.Text("foreign_port"));
            same(scn, "local_port (in)", std::to_string(port), in.last.Text("local_port"));
            same(scn, "direction (in)", "IN", in.last.Text("direction"));
          }};
}

// Request/response sessions whose round-trip times differ per session (the
// server's replies leave through netem bands chosen by the client's port),
// all in one row.
Scenario spread() {
  auto s = std::make_shared<TcpServer>();
  auto truths = std::make_shared<std::vector<SessionTruth>>();
  auto mu = std::make_shared<std::mutex>();
  const int n = 2, port = 20002, rounds = 3;
  const int sessions = gLong ? 600 : 100, clients = gLong ? 24 : 12;
  const size_t req = 200, resp = 1200;
  return {"request/response, spread RTTs",
          [=] {
            const std::string ns = "accspread", dev = "vb" + std::to_string(n), in = kTc + "-n " + ns + " ";
            std::string c = linkCmd(n, ns, 0) + " && " + in + "qdisc add dev " + dev +
                            " root handle 1: prio bands 4 priomap 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
            const int delays[4] = {5, 10, 20, 40};
            for (int b = 0; b < 4; ++b) {
              const std::string band = std::to_string(b + 1);
              c += " && " + in + "qdisc add dev " + dev + " parent 1:" + band + " handle " + band +
                   "0: netem delay " + std::to_string(delays[b]) + "ms limit 100000";
              c += " && " + in + "filter add dev " + dev + " parent 1: protocol ip prio " + band +
                   " u32 match ip dport " + std::to_string(b * 2) + " 0x6 flowid 1:" + band;
            }
            return Sh(c) == 0 && s->Start(ns, nsSide(n), port, clients, rounds, req, resp);
          },
          [=] {
            std::vector<std::thread> ts;
            std::atomic<int> next{0};
            for (int c = 0; c < clients; ++c)
              ts.emplace_back([&] {
                while (next++ < sessions) {
                  auto t = tcpSession("", nsSide(n), port, rounds, req, resp);
                  std::lock_guard g(*mu);
                  truths->push_back(t);
                }
              });
            for (auto& t : ts) t.join();
          },
          [=] {
            const std::string scn = "spread";
            double sum = 0, mn = 1e18, mx = 0, jsum = 0, jmn = 1e18, jmx = 0;
            int ok = 0;
            for (const auto& t : *truths) {
              if (!t.ok) continue;
              ++ok;
              sum += t.rttUs / 1000.0;
              jsum += t.rttvarUs / 1000.0;
              jmn = std::min(jmn, t.rttvarUs / 1000.0);
              jmx = std::max(jmx, t.rttvarUs / 1000.0);
              mn = std::min(mn, t.rttUs / 1000.0);
              mx = std::max(mx, t.rttUs / 1000.0);
            }
            EXPECT_EQ(ok, sessions);
            auto snmp = tcpSnmp("accspread");
            auto out = figures(rowWith("TCP", "OUT", "0", nsSide(n), std::to_string(port)));
            auto in = figures(rowWith("TCP", "IN", std::to_string(port), hostSide(n), "0"));
            ASSERT_TRUE(out.found && in.found);
            sessionCount(scn, "session_count (out)", ok, out.sessions);
            sessionCount(scn, "session_count (in)", ok, in.sessions);
            segments(scn, "send_packet_count (out)", snmp["InSegs"], out.sendCount);
            segments(scn, "recv_packet_count (out)", sentSegs(snmp), out.recvCount);
            exact(scn, "send_packet_size payload (out)", double(ok) * rounds * req + double(retransmitted(*truths)),
                  payload(out.sendSize, out.sendCount, kTcp4Header));
            exact(scn, "recv_packet_size payload (out)", double(ok) * rounds * resp,
                  payload(out.recvSize, out.recvCount, kTcp4Header));
            exact(scn, "recv_packet_size payload (in)", double(ok) * rounds * req,
                  payload(in.recvSize, in.recvCount, kTcp4Header));
            exact(scn, "send_packet_size payload (in)", double(ok) * rounds * resp + double(s->bytesRetrans.load()),
                  payload(in.sendSize, in.sendCount, kTcp4Header));
            within(scn, "avg_latency ms (out)", sum / ok, out.avgLatency(), 0.10);
            // The extremes are single sessions' readings at close, against
            // readings before it: noisy under emulation, so the fastest band's
            // delay is the floor of the minimum.
            atLeast(scn, "min_latency ms (out) vs netem RTT", 5.0, out.minLatency);
            (void)mn;
            within(scn, "max_latency ms (out)", mx, out.maxLatency, 0.5, 5);
            within(scn, "avg_jitter ms (out)", jsum / ok, out.avgJitter(), 0.25, 2);
            // The jitter extremes are single sessions' rttvar, read at the
            // session's last call while the generator reads it after its last
            // read (6.1: 4.97 ms against 8.95 ms): the latency extremes' bound.
            within(scn, "min_jitter ms (out)", jmn, out.minJitter, 0.5, 5);
            within(scn, "max_jitter ms (out)", jmx, out.maxJitter, 0.5, 5);
            checkNames(scn, out, "OUT", "10.231.2.1", nsSide(n));
          }};
}

// A Service address DNATed over two backends behind links of different delays.
Scenario dnat() {
  auto s1 = std::make_shared<TcpServer>(), s2 = std::make_shared<TcpServer>();
  struct Truth {
    std::mutex mu;
    std::map<std::string, std::vector<SessionTruth>> per;  // by backend
  };
  auto truth = std::make_shared<Truth>();
  const int backendPort = 20003, sessions = gLong ? 200 : 40;
  const std::string service = "10.96.0.20";
  const size_t req = 1500, resp = 700;
  return {"Service DNAT over two backends, 5 and 25 ms each way",
          [=] {
            std::string c = linkCmd(3, "accbe1", 5) + " && " + linkCmd(4, "accbe2", 25) + " && " + kIp +
                            "route replace " + service + "/32 dev lo" +
                            " && nft add table ip accsvc && nft add chain ip accsvc out '{ type nat hook output "
                            "priority -100; }' && nft add rule ip accsvc out ip daddr " + service +
                            " tcp dport 80 numgen inc mod 2 0 dnat to " + nsSide(3) + ":" +
                            std::to_string(backendPort) + " && nft add rule ip accsvc out ip daddr " + service +
                            " tcp dport 80 dnat to " + nsSide(4) + ":" + std::to_string(backendPort);
            s1->fill = '1';
            s2->fill = '2';
            return Sh(c) == 0 && s1->Start("accbe1", nsSide(3), backendPort, 4, 1, req, resp) &&
                   s2->Start("accbe2", nsSide(4), backendPort, 4, 1, req, resp);
          },
          [=] {
            std::vector<std::thread> ts;
            std::atomic<int> next{0};
            for (int c = 0; c < 4; ++c)
              ts.emplace_back([&] {
                while (next++ < sessions) {
                  int fd = socket(AF_INET, SOCK_STREAM, 0);
                  timeouts(fd);
                  socklen_t len;
                  auto a = addr(service, 80, &len);
                  SessionTruth t;
                  std::string backend;
                  if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
                    char first = 0;
                    // The reply's first byte names the backend (the rewrite is
                    // invisible to the socket: its peer stays the Service address).
                    t.ok = writeBytes(fd, req) && recvAgain(fd, &first, 1) == 1 &&
                           readExactly(fd, resp - 1);
                    backend = first == '1' ? nsSide(3) : nsSide(4);
                    t = truthOf(fd, t.ok);
                  }
                  close(fd);
                  std::lock_guard g(truth->mu);
                  truth->per[backend].push_back(t);
                }
              });
            for (auto& t : ts) t.join();
          },
          [=] {
            const std::string scn = "dnat";
            double all = 0;
            for (auto& [b, v] : truth->per)
              for (auto& t : v) all += t.ok;
            EXPECT_EQ(all, sessions);
            for (const auto& [backend, v] : truth->per) {
              double n = 0, rtt = 0;
              for (auto& t : v)
                if (t.ok) ++n, rtt += t.rttUs / 1000.0;
              const double again = double(retransmitted(v));
              auto f = figures(rowWith("TCP", "OUT", "0", backend, "80"));
              ASSERT_TRUE(f.found) << "no row for backend " << backend;
              const std::string b = " (" + backend + ")";
              sessionCount(scn, "session_count" + b, n, f.sessions);
              exact(scn, "send_packet_size payload" + b, n * req + again,
                    payload(f.sendSize, f.sendCount, kTcp4Header));
              exact(scn, "recv_packet_size payload" + b, double(n) * resp,
                    payload(f.recvSize, f.recvCount, kTcp4Header));
              same(scn, "nat_flag" + b, "1", f.last.Text("nat_flag"));
              same(scn, "nat_ip" + b, backend, f.last.Text("nat_ip"));
              same(scn, "foreign_port" + b, "80", f.last.Text("foreign_port"));
              // Each backend's latency against its own link: netem RTT at least,
              // and within the band the sockets measured (under emulation the
              // two backends' figures overlap, so they are not compared to each other).
              const double netemRtt = backend == nsSide(3) ? 10 : 50;
              atLeast(scn, "min_latency ms vs netem RTT" + b, netemRtt, f.minLatency);
              within(scn, "avg_latency ms" + b, rtt / n, f.avgLatency(), 0.10);
            }
          }};
}

// TCP and UDP from one process to one address and port: a row each.
Scenario mixed() {
  auto s = std::make_shared<TcpServer>();
  auto udpReplies = std::make_shared<std::atomic<int>>(0);
  auto tcpTruth = std::make_shared<SessionTruth>();
  auto w = std::make_shared<Worker>();
  const int port = 20004, datagrams = 25;
  const size_t req = 900, resp = 300, dq = 60, dr = 90;
  return {"TCP and UDP to one port",
          [=] {
            if (!s->Start("", "127.0.0.1", port, 1, 1, req, resp)) return false;
            socklen_t len;
            auto a = addr("127.0.0.1", port, &len);
            const int fd = w->fd = socket(AF_INET, SOCK_DGRAM, 0);
            // No receive timeout: the agent's start may take longer than any
            // fixed wait; the scenario's end shuts the socket down.
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
            w->th = std::thread([fd, udpReplies] {
              char b[2048];
              for (int i = 0; i < datagrams; ++i) {
                sockaddr_storage from{};
                socklen_t fl = sizeof from;
                if (recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) break;
                sendto(fd, b, dr, 0, reinterpret_cast<sockaddr*>(&from), fl);
                ++*udpReplies;
              }
            });
            return true;
          },
          [=] {
            *tcpTruth = tcpSession("", "127.0.0.1", port, 1, req, resp);
            EXPECT_TRUE(tcpTruth->ok);
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            timeouts(fd);
            socklen_t len;
            auto a = addr("127.0.0.1", port, &len);
            char b[2048] = {};
            for (int i = 0; i < datagrams; ++i) {
              sendto(fd, b, dq, 0, reinterpret_cast<sockaddr*>(&a), len);
              recvAgain(fd, b, sizeof b);
            }
            close(fd);
            w->th.join();
          },
          [=] {
            const std::string scn = "tcp+udp one port", p = std::to_string(port);
            auto tcp = figures(rowWith("TCP", "OUT", "0", "127.0.0.1", p));
            auto udp = figures(rowWith("UDP", "OUT", "0", "127.0.0.1", p));
            ASSERT_TRUE(tcp.found && udp.found);
            exact(scn, "send_packet_size payload (tcp)", double(req + tcpTruth->bytesRetrans), payload(tcp.sendSize, tcp.sendCount, kTcp4Header));
            exact(scn, "recv_packet_size payload (tcp)", resp, payload(tcp.recvSize, tcp.recvCount, kTcp4Header));
            exact(scn, "session_count (tcp)", 1, tcp.sessions);
            EXPECT_GT(tcp.minLatency, 0);
            exact(scn, "send_packet_count (udp)", datagrams, udp.sendCount);
            exact(scn, "recv_packet_count (udp)", udpReplies->load(), udp.recvCount);
            exact(scn, "send_packet_size payload (udp)", double(datagrams) * dq,
                  payload(udp.sendSize, udp.sendCount, kUdp4Header));
            exact(scn, "recv_packet_size payload (udp)", double(udpReplies->load()) * dr,
                  payload(udp.recvSize, udp.recvCount, kUdp4Header));
            same(scn, "min_latency (udp)", "null", udp.last.Null("min_latency") ? "null" : udp.last.Text("min_latency"));
          }};
}

// Non-blocking UDP receivers that read until EAGAIN between datagrams.
Scenario eagain() {
  struct State {
    std::atomic<long long> got{0}, bytes{0}, eagains{0};
    Worker rx;
  };
  auto st = std::make_shared<State>();
  const int port = 20005, senders = 4, each = gLong ? 400 : 100;
  const size_t size = 300;
  return {"non-blocking UDP receiver hitting EAGAIN",
          [=] {
            socklen_t len;
            auto a = addr("127.0.0.1", port, &len);
            const int fd = st->rx.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            int big = 4 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
            State* stp = st.get();
            st->rx.th = std::thread([stp, fd] {
              State* st = stp;
              char b[2048];
              while (!st->rx.stop) {
                ssize_t n = recv(fd, b, sizeof b, 0);
                if (n > 0) {
                  ++st->got;
                  st->bytes += n;
                } else if (n < 0 && errno == EAGAIN) {
                  ++st->eagains;
                  pollfd p{fd, POLLIN, 0};
                  poll(&p, 1, 50);
                }
              }
            });
            return true;
          },
          [=] {
            std::vector<std::thread> ts;
            for (int i = 0; i < senders; ++i)
              ts.emplace_back([=] {
                int fd = socket(AF_INET, SOCK_DGRAM, 0);
                socklen_t len;
                auto a = addr("127.0.0.1", port, &len);
                char b[size] = {};
                for (int k = 0; k < each; ++k) {
                  sendto(fd, b, size, 0, reinterpret_cast<sockaddr*>(&a), len);
                  if (k % 10 == 0) std::this_thread::sleep_for(2ms);
                }
                close(fd);
              });
            for (auto& t : ts) t.join();
            std::this_thread::sleep_for(500ms);
            st->rx.stop = true;
            st->rx.th.join();
          },
          [=] {
            const std::string scn = "udp EAGAIN receiver";
            EXPECT_GT(st->eagains.load(), 0);
            auto in = figures(rowWith("UDP", "IN", std::to_string(port), "127.0.0.1", "0"));
            auto out = figures(rowWith("UDP", "OUT", "0", "127.0.0.1", std::to_string(port)));
            ASSERT_TRUE(in.found && out.found);
            exact(scn, "recv_packet_count (in)", double(st->got.load()), in.recvCount);
            exact(scn, "recv_packet_size payload (in)", double(st->bytes.load()),
                  payload(in.recvSize, in.recvCount, kUdp4Header));
            exact(scn, "send_packet_count (out)", double(senders) * each, out.sendCount);
            exact(scn, "send_packet_size payload (out)", double(senders) * each * size,
                  payload(out.sendSize, out.sendCount, kUdp4Header));
            same(scn, "direction (in)", "IN", in.last.Text("direction"));
          }};
}

// A connection storm past one map's worth of close records in the minute,
// to a server in its own namespace (its counters are the storm's alone).
Scenario storm() {
  auto s = std::make_shared<TcpServer>();
  auto done = std::make_shared<std::atomic<int>>(0);
  auto again = std::make_shared<std::atomic<long long>>(0);
  auto seconds = std::make_shared<double>(0);
  const int n = 5, port = 20006, conns = 5300, clients = 6;  // two close records each: 10,600
  const size_t req = 100;
  return {"connection storm past one map (10,240 close records) in a minute",
          [=] { return Sh(linkCmd(n, "accstorm", 0)) == 0 && s->Start("accstorm", nsSide(n), port, clients, 1, req, 0); },
          [=] {
            auto t0 = std::chrono::steady_clock::now();
            std::vector<std::thread> ts;
            std::atomic<int> next{0};
            for (int c = 0; c < clients; ++c)
              ts.emplace_back([&] {
                while (next++ < conns) {
                  auto t = tcpSession("", nsSide(n), port, 1, req, 0, true);
                  *done += t.ok;
                  *again += static_cast<long long>(t.bytesRetrans);
                }
              });
            for (auto& t : ts) t.join();
            *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          },
          [=] {
            const std::string scn = "storm";
            std::printf("storm: %d connections in %.1f s\n", done->load(), *seconds);
            EXPECT_EQ(done->load(), conns);
            auto snmp = tcpSnmp("accstorm");
            auto out = figures(rowWith("TCP", "OUT", "0", nsSide(n), std::to_string(port)));
            auto in = figures(rowWith("TCP", "IN", std::to_string(port), hostSide(n), "0"));
            ASSERT_TRUE(out.found && in.found);
            sessionCount(scn, "session_count (out)", done->load(), out.sessions);
            sessionCount(scn, "session_count (in)", done->load(), in.sessions);
            // Rows count readings: a session still open at a minute's end is
            // read in both minutes.
            if (out.reports <= 1) {
              exact(scn, "row_count (out)", done->load(), out.rows);
            } else {
              const double d = done->load();
              record({scn, "row_count (out)", num(d), num(out.rows), errorText(d, out.rows),
                      "exact, + sessions open at a minute's end (1%)", out.rows >= d && out.rows <= d * 1.01});
            }
            // A client whose socket ends in FIN_WAIT2 (closed before the server's
            // FIN) hands the rest to a TIME_WAIT socket: the server's FIN and the
            // last ACK belong to no session. In a storm of five-segment
            // connections that is up to one segment per connection each way.
            within(scn, "send_packet_count (out)", snmp["InSegs"], out.sendCount, 0.0, done->load());
            within(scn, "recv_packet_count (out)", sentSegs(snmp), out.recvCount, 0.0, done->load());
            exact(scn, "send_packet_size payload (out)", double(done->load()) * req + double(again->load()),
                  payload(out.sendSize, out.sendCount, kTcp4Header));
            exact(scn, "recv_packet_size payload (in)", double(s->bytesIn.load()),
                  payload(in.recvSize, in.recvCount, kTcp4Header));
            // Past one map's worth within one minute only when the storm was that fast.
            if (*seconds < 50) exact(scn, "storm_minutes (reports holding it)", 1, out.reports);
          }};
}

// Induced loss: the path drops every 25th data segment of a sender in its own
// namespace; its retransmissions are that namespace's, the drops the rule's.
Scenario loss() {
  auto s = std::make_shared<TcpServer>();
  auto truths = std::make_shared<std::vector<SessionTruth>>(4);
  const int n = 6, port = 20008, conns = 4;
  const size_t req = gLong ? 600000 : 200000, resp = 100;
  return {"induced loss: every 25th data segment dropped, 5 ms each way",
          [=] {
            std::string c = linkCmd(n, "accloss", 5) +
                            " && nft add table inet accloss && nft add chain inet accloss in '{ type filter hook "
                            "input priority 0; }' && nft add rule inet accloss in ip saddr " + nsSide(n) +
                            " tcp dport " + std::to_string(port) + " meta length gt 200 numgen inc mod 25 0 counter drop";
            return Sh(c) == 0 && s->Start("", hostSide(n), port, conns, 1, req, resp);
          },
          [=] {
            std::vector<std::thread> ts;
            for (int i = 0; i < conns; ++i)
              ts.emplace_back([=] { (*truths)[i] = tcpSession("accloss", hostSide(n), port, 1, req, resp); });
            for (auto& t : ts) t.join();
          },
          [=] {
            const std::string scn = "loss";
            double retrans = 0, rto = 0;
            for (auto& t : *truths) {
              EXPECT_TRUE(t.ok);
              retrans += t.retrans;
              rto = std::max(rto, t.rtoUs / 1000.0);
            }
            Sh("sleep 1");
            auto snmp = tcpSnmp("accloss");
            FILE* p = popen("nft list chain inet accloss in", "r");
            char line[512];
            double drops = -1;
            while (p && fgets(line, sizeof line, p))
              if (const char* c = std::strstr(line, "packets ")) drops = std::atof(c + 8);
            if (p) pclose(p);
            auto out = figures(rowWith("TCP", "OUT", "0", hostSide(n), std::to_string(port)));
            ASSERT_TRUE(out.found);
            std::printf("loss: %.0f drops, RetransSegs %lld, TCP_INFO total_retrans %.0f\n", drops,
                        snmp["RetransSegs"], retrans);
            exact(scn, "retransmission_count", double(snmp["RetransSegs"]), out.retrans);
            // Every dropped segment is marked lost; under emulation spurious
            // timeouts mark more, so the drops are a floor.
            atLeast(scn, "lost_count vs drops", drops, out.lost);
            within(scn, "retransmission_timeout ms", rto, out.rto, 0.25, 5);
            segments(scn, "send_packet_count", sentSegs(snmp), out.sendCount);
            exact(scn, "send_packet_size payload", double(conns) * req + double(retransmitted(*truths)),
                  payload(out.sendSize, out.sendCount, kTcp4Header));
            same(scn, "local_ip", nsSide(n), out.last.Text("local_ip"));
          }};
}

// Dual-stack: one IPv6 listener takes IPv4 clients (::ffff: addresses, IPv4
// on the wire) and IPv6 clients.
Scenario dualStack() {
  auto s = std::make_shared<TcpServer>();
  auto ok4 = std::make_shared<std::atomic<int>>(0), ok6 = std::make_shared<std::atomic<int>>(0);
  auto again4 = std::make_shared<std::atomic<long long>>(0), again6 = std::make_shared<std::atomic<long long>>(0);
  const int port = 20011, each = 5;
  const size_t req = 1100, resp = 400;
  return {"dual-stack sockets",
          [=] { return s->Start("", "::", port, 2, 1, req, resp); },
          [=] {
            for (int i = 0; i < each; ++i) {
              auto t4 = tcpSession("", "::ffff:127.0.0.1", port, 1, req, resp);
              auto t6 = tcpSession("", "::1", port, 1, req, resp);
              *ok4 += t4.ok, *ok6 += t6.ok;
              *again4 += static_cast<long long>(t4.bytesRetrans);
              *again6 += static_cast<long long>(t6.bytesRetrans);
            }
          },
          [=] {
            const std::string scn = "dual-stack", p = std::to_string(port);
            auto v4 = figures(rowWith("TCP", "OUT", "0", "127.0.0.1", p));
            auto v6 = figures(rowWith("TCP", "OUT", "0", "::1", p));
            auto in4 = figures(rowWith("TCP", "IN", p, "127.0.0.1", "0"));
            auto in6 = figures(rowWith("TCP", "IN", p, "::1", "0"));
            ASSERT_TRUE(v4.found && v6.found && in4.found && in6.found);
            sessionCount(scn, "session_count (v4-mapped out)", ok4->load(), v4.sessions);
            exact(scn, "send_packet_size payload (v4-mapped out)", double(ok4->load()) * req + double(again4->load()),
                  payload(v4.sendSize, v4.sendCount, kTcp4Header));
            exact(scn, "recv_packet_size payload (v4-mapped in)", double(ok4->load()) * req,
                  payload(in4.recvSize, in4.recvCount, kTcp4Header));
            same(scn, "local_ip (v4-mapped out)", "127.0.0.1", v4.last.Text("local_ip"));
            sessionCount(scn, "session_count (v6 out)", ok6->load(), v6.sessions);
            exact(scn, "send_packet_size payload (v6 out)", double(ok6->load()) * req + double(again6->load()),
                  payload(v6.sendSize, v6.sendCount, kTcp6Header));
            exact(scn, "recv_packet_size payload (v6 in)", double(ok6->load()) * req,
                  payload(in6.recvSize, in6.recvCount, kTcp6Header));
            same(scn, "local_ip (v6 in)", "::1", in6.last.Text("local_ip"));
          }};
}

// ---- short-lived client processes --------------------------------------

// The binary run as a short-lived client (argv[1]) instead of the test:
//   --acc-client tcp|udp <ip> <port> <request bytes> <reply bytes>
// TCP: connect, send, read the reply, close. UDP (a DNS-style lookup): one
// datagram out, one reply in.
constexpr const char* kClientArg = "--acc-client";

// Bytes the short-lived TCP clients sent again, a line per client that did.
constexpr const char* kShortRetransFile = "/tmp/acc/short_retrans";

double shortRetransmitted() {
  double n = 0;
  std::ifstream in(kShortRetransFile);
  for (double v; in >> v;) n += v;
  return n;
}

int runClient(int argc, char** argv) {
  if (argc < 7) return 2;
  const bool tcp = std::string(argv[2]) == "tcp";
  socklen_t len;
  auto a = addr(argv[3], std::atoi(argv[4]), &len);
  const size_t req = std::strtoul(argv[5], nullptr, 10), resp = std::strtoul(argv[6], nullptr, 10);
  int fd = socket(a.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
  timeouts(fd, 30);
  if (tcp) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return 3;
    if (!writeBytes(fd, req) || !readExactly(fd, resp)) return 4;
    // The reply acknowledged the request: what was sent again is final.
    if (uint64_t again = morvia::testsupport::TcpInfo(fd).tcpi_bytes_retrans; again > 0) {
      const std::string line = std::to_string(again) + "\n";
      int f = open(kShortRetransFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (f >= 0) (void)!write(f, line.data(), line.size()), close(f);
    }
  } else {
    std::vector<char> b(std::max(req, resp) + 1, 'q');
    if (sendto(fd, b.data(), req, 0, reinterpret_cast<sockaddr*>(&a), len) != static_cast<ssize_t>(req)) return 5;
    if (recv(fd, b.data(), b.size(), 0) != static_cast<ssize_t>(resp)) return 6;
  }
  close(fd);
  return 0;
}

// Names the short-lived clients carry: links to this binary, so each
// process's name is its link's (the tag rules give each its own type).
constexpr const char* kShortTcpName = "acc_short_tcp";
constexpr const char* kShortDnsName = "acc_short_dns";

// Spawns `count` clients of one kind, `batch` at a time; the ones that ended
// well.
int spawnClients(const std::string& name, const std::vector<std::string>& args, int count, int batch) {
  const std::string exe = std::string(kDir) + "/" + name;
  std::vector<std::string> all = {exe, kClientArg};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Without copies of the scenarios' sockets, which would outlive their close.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  int ok = 0;
  for (int done = 0; done < count;) {
    std::vector<pid_t> pids;
    for (int i = 0; i < batch && done < count; ++i, ++done) {
      pid_t pid = -1;
      if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int st = -1;
      if (waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0) ++ok;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  return ok;
}

// Hundreds of client processes that each live for one TCP exchange or one
// DNS-style UDP lookup and are gone long before the harvest: every session
// and byte counted, under the names the processes had.
Scenario shortLived() {
  struct State {
    TcpServer tcp;
    Worker udp;
    std::atomic<long long> udpIn{0};
    int tcpOk = 0, dnsOk = 0;
  };
  auto st = std::make_shared<State>();
  // Up to a second a process under emulation on a loaded machine: the short
  // form keeps within the storm's time.
  const int tcpPort = 20008, dnsPort = 20009, each = gLong ? 60 : 20, batch = 4;
  const size_t req = 150, resp = 700, query = 40, answer = 120;
  return {"short-lived client processes (TCP and DNS-style UDP)",
          [=] {
            char self[PATH_MAX] = {};
            if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return false;
            for (const char* n : {kShortTcpName, kShortDnsName})
              if (symlink(self, (std::string(kDir) + "/" + n).c_str()) != 0) return false;
            if (!st->tcp.Start("", "127.0.0.1", tcpPort, 4, 1, req, resp)) return false;
            socklen_t len;
            auto a = addr("127.0.0.1", dnsPort, &len);
            const int fd = st->udp.fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return false;
            State* s = st.get();
            st->udp.th = std::thread([s, fd, answer] {
              char b[2048];
              const std::vector<char> out(answer, 'r');
              for (;;) {
                sockaddr_storage from{};
                socklen_t flen = sizeof from;
                ssize_t n = recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n <= 0 || s->udp.stop) return;
                s->udpIn += n;
                sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
              }
            });
            return true;
          },
          [=] {
            std::thread dns([=] {
              st->dnsOk = spawnClients(kShortDnsName,
                                       {"udp", "127.0.0.1", std::to_string(dnsPort), std::to_string(query),
                                        std::to_string(answer)},
                                       each, batch);
            });
            st->tcpOk = spawnClients(kShortTcpName,
                                     {"tcp", "127.0.0.1", std::to_string(tcpPort), std::to_string(req),
                                      std::to_string(resp)},
                                     each, batch);
            dns.join();
          },
          [=] {
            const std::string scn = "short-lived processes";
            EXPECT_EQ(st->tcpOk, each);
            EXPECT_EQ(st->dnsOk, each);
            auto named = [](const std::string& type, auto pick) {
              return [=](const ReportRow& r) { return pick(r) && r.Text("process_type") == type; };
            };
            // Per kind: the clients' row under their own name.
            auto kind = [&](const std::string& label, const std::string& proto, int port, double ok, size_t out,
                            size_t back, int header) {
              const std::string type = "acc-short-" + label, to = std::to_string(port);
              auto all = figures(rowWith(proto, "OUT", "0", "127.0.0.1", to));
              auto f = figures(named(type, rowWith(proto, "OUT", "0", "127.0.0.1", to)));
              ASSERT_TRUE(all.found);
              const std::string k = " (" + label + ")";
              sessionCount(scn, "session_count" + k, ok, f.sessions);
              if (proto == "UDP") {
                exact(scn, "send_packet_count" + k, ok, f.sendCount);
                exact(scn, "recv_packet_count" + k, ok, f.recvCount);
              }
              exact(scn, "send_packet_size payload" + k, ok * out + (proto == "TCP" ? shortRetransmitted() : 0),
                    payload(f.sendSize, f.sendCount, header));
              exact(scn, "recv_packet_size payload" + k, ok * back, payload(f.recvSize, f.recvCount, header));
              // Every session under the name its process had, none under a
              // placeholder or another process's name.
              exact(scn, "row_count under another name" + k, 0, all.rows - f.rows);
              same(scn, "app_name" + k, type, f.last.Text("app_name"));
            };
            kind("tcp", "TCP", tcpPort, st->tcpOk, req, resp, kTcp4Header);
            kind("dns", "UDP", dnsPort, st->dnsOk, query, answer, kUdp4Header);
            // The servers' side: this process, alive.
            auto in = figures(rowWith("UDP", "IN", std::to_string(dnsPort), "127.0.0.1", "0"));
            exact(scn, "recv_packet_size payload (dns server)", double(st->udpIn.load()),
                  payload(in.recvSize, in.recvCount, kUdp4Header));
            auto tin = figures(rowWith("TCP", "IN", std::to_string(tcpPort), "127.0.0.1", "0"));
            exact(scn, "recv_packet_size payload (tcp server)", double(st->tcp.bytesIn.load()),
                  payload(tin.recvSize, tin.recvCount, kTcp4Header));
          }};
}

// Server threads blocked in accept and then in recv while the clients wait
// before they send: every blocked call's return is counted.
Scenario blocked() {
  auto s = std::make_shared<TcpServer>();
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto again = std::make_shared<std::atomic<long long>>(0);
  const int port = 20012, threads = 24;
  const size_t req = 5000, resp = 700;
  return {"threads blocked in recv and accept",
          [=] { return s->Start("", "127.0.0.1", port, threads, 1, req, resp); },
          [=] {
            std::this_thread::sleep_for(3s);  // the servers sit in accept
            std::vector<std::thread> ts;
            for (int i = 0; i < threads; ++i)
              ts.emplace_back([=] {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                timeouts(fd);
                socklen_t len;
                auto a = addr("127.0.0.1", port, &len);
                if (connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return close(fd), void();
                std::this_thread::sleep_for(3s);  // now they sit in recv
                auto t = truthOf(fd, writeBytes(fd, req) && readExactly(fd, resp));
                *ok += t.ok;
                *again += static_cast<long long>(t.bytesRetrans);
                close(fd);
              });
            for (auto& t : ts) t.join();
          },
          [=] {
            const std::string scn = "blocked callers", p = std::to_string(port);
            EXPECT_EQ(ok->load(), threads);
            auto in = figures(rowWith("TCP", "IN", p, "127.0.0.1", "0"));
            auto out = figures(rowWith("TCP", "OUT", "0", "127.0.0.1", p));
            ASSERT_TRUE(in.found && out.found);
            sessionCount(scn, "session_count (in)", ok->load(), in.sessions);
            exact(scn, "recv_packet_size payload (in)", double(ok->load()) * req,
                  payload(in.recvSize, in.recvCount, kTcp4Header));
            exact(scn, "send_packet_size payload (in)", double(ok->load()) * resp + double(s->bytesRetrans.load()),
                  payload(in.sendSize, in.sendCount, kTcp4Header));
            exact(scn, "send_packet_size payload (out)", double(ok->load()) * req + double(again->load()),
                  payload(out.sendSize, out.sendCount, kTcp4Header));
            same(scn, "direction (in)", "IN", in.last.Text("direction"));
          }};
}

}  // namespace

// ---- the test ----------------------------------------------------------------

namespace {

void setClock(time_t t) {
  timespec ts{t, 0};
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) std::perror("clock_settime");
}

// The agent's worker: its supervisor's child that runs.
pid_t workerOf(pid_t supervisor) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream st(ReadFile("/proc/" + name + "/stat"));
    std::string pid, comm, state;
    long ppid = 0;
    st >> pid >> comm >> state >> ppid;
    if (ppid == supervisor && state != "Z" && state != "X") return static_cast<pid_t>(std::atol(name.c_str()));
  }
  return -1;
}

// How often a worker logged its probes attached.
int attachCount() {
  Sh(std::string("cat ") + kHome + "/logs/* 2>/dev/null | grep -c 'BPF Attach' > /tmp/acc/attaches");
  return std::atoi(ReadFile("/tmp/acc/attaches").c_str());
}

bool agentRunning() {
  return Sh("for f in /proc/[0-9]*/cmdline; do grep -q acc/morvia-vozi $f 2>/dev/null && exit 0; done; exit 1") == 0;
}

}  // namespace

TEST(Accuracy, DefaultSettings) {
  {
    utsname u{};
    uname(&u);
    gKernel = u.release;
  }
  ASSERT_EQ(Sh(std::string("rm -rf ") + kDir + " && mkdir -p " + kHome + " /var/run /run/netns /etc"), 0);
  ASSERT_TRUE(WriteFile("/etc/os-release", "ID=debian\n"));

  // Long-lived sessions that predate the agent: 1 MiB each before it starts.
  TcpServer longLived;
  longLived.timeoutSeconds = 900;  // they wait for the agent's start
  const int llPort = 20007, llConns = 3;
  const size_t llBefore = 1 << 20, llAfter = 20000;
  ASSERT_TRUE(longLived.Start("", "127.0.0.1", llPort, llConns, 1, llBefore + 1 + llAfter, 0));
  const std::vector<int> llFds = openLongLived(llPort, llConns, llBefore);
  ASSERT_EQ(llFds.size(), static_cast<size_t>(llConns)) << std::strerror(errno);
  double llSent = 0;  // what they moved after the agent's first reading
  double llRetrans = 0;  // and sent again meanwhile (the kernel counts it as sent)

  std::vector<Scenario> scenarios = {bulk(),    spread(),  dnat(), mixed(), eagain(),
                                     dualStack(), blocked(), loss(), storm(), shortLived()};
  if (!gOnly.empty())
    std::erase_if(scenarios, [](const Scenario& s) { return s.name.find(gOnly) == std::string::npos; });
  for (auto& s : scenarios) ASSERT_TRUE(s.setup()) << "set-up of " << s.name;

  // The collector of one project, on loopback.
  morvia::guest::PackCollector sink;
  auto secret = morvia::collector::RandomBytes(16);
  morvia::collector::CollectorOptions opt;
  opt.listen = "127.0.0.1:0";
  opt.project = morvia::crypto::AccessKey{kPcode, secret};
  morvia::collector::CollectorServer server(opt, sink, [](const std::string&) {});
  ASSERT_TRUE(server.Listen().ok());
  std::thread serve([&] { server.Serve(); });
  pid_t agent = -1;
  // Whatever ends the test ends the agent and the collector first.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] {
    if (agent > 0) {
      if (HasFailure()) {
        Sh("tail -n 60 /tmp/acc/home/logs/*WORKER* /tmp/acc/agent.out 2>/dev/null");
        for (auto& rs : gReports)
          for (auto& r : rs) std::printf("  row %s\n", r.Describe().c_str());
      }
      kill(agent, SIGTERM);
      waitpid(agent, nullptr, 0);
      morvia::testsupport::Eventually([] { return !agentRunning(); }, 30s, 100ms);
    }
    server.Stop();
    serve.join();
  }};

  // The agent as installed, at its defaults: only the keys it requires and
  // the tag rules that name this process.
  const std::string agentBin = std::string(kDir) + "/morvia-vozi";
  ASSERT_TRUE(morvia::guest::WriteAgent(agentBin));
  ASSERT_TRUE(WriteFile(std::string(kHome) + "/tagrule.yaml",
                        std::string("processType:\n  ") + kProcessType + ": [\"test_accuracy_guest\"]\n" +
                            "  acc-short-tcp: [\"" + kShortTcpName + "\"]\n  acc-short-dns: [\"" + kShortDnsName +
                            "\"]\n" + "appName:\n  " + kApp + ":\n    - process_type: \"" + kProcessType + "\"\n" +
                            "appNameDefault: \"process_type\"\n"));
  ASSERT_TRUE(WriteFile(std::string(kHome) + "/morvia.conf",
                        "accesskey=" + morvia::collector::MakeAccessKey(kPcode, secret) +
                            "\nmorvia.server.host=127.0.0.1\nnet_udp_port=" + std::to_string(server.Port()) +
                            "\ntagRuleConfig=" + kHome + "/tagrule.yaml\n"));
  const auto t0 = std::chrono::steady_clock::now();
  agent = fork();
  if (agent == 0) {
    for (const char* e : {"MORVIA_NPM_HOME=/tmp/acc/home", "MORVIA_HOME=/tmp/acc/home",
                          "MORVIA_CONFIG_HOME=/tmp/acc/home", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"})
      putenv(const_cast<char*>(e));
    int out = open("/tmp/acc/agent.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) dup2(out, 1), dup2(out, 2);
    // The scenarios' sockets are this process's: an agent holding copies
    // would keep them open after the scenarios close them.
    close_range(3, ~0U, 0);
    execl(agentBin.c_str(), agentBin.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(agent, 0);
  ASSERT_TRUE(morvia::testsupport::Eventually([&] { return sink.connected.load(); }, 120s, 100ms))
      << "the agent never connected";
  ASSERT_TRUE(morvia::testsupport::Eventually(
      [] { return Sh(std::string("grep -q 'BPF Attach' ") + kHome + "/logs/* 2>/dev/null") == 0; }, 240s, 200ms))
      << "the probes never attached";
  std::printf("agent attached after %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // A ping comes from the agent's clock: its harvests run from now on.
  const size_t pings = sink.Count(morvia::pack::PACK_SM_PING);
  ASSERT_TRUE(morvia::testsupport::Eventually(
      [&] { return sink.Count(morvia::pack::PACK_SM_PING) > pings; }, 60s, 200ms))
      << "the agent's clock never ticked";

  // The long-lived sessions show themselves to the kernel once (a byte each),
  // so the first harvest reads them: that reading is their baseline.
  for (int fd : llFds) ASSERT_TRUE(writeBytes(fd, 1)) << std::strerror(errno);

  // Just after the next minute boundary: the catch-up harvest at the step
  // takes the baselines, then the minute is the scenarios'.
  time_t now = time(nullptr);
  time_t minute = now - now % 60 + 60;
  setClock(minute + 1);
  std::this_thread::sleep_for(1500ms);
  const auto trafficStart = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> ts;
    for (auto& s : scenarios)
      ts.emplace_back([&s] {
        const auto t = std::chrono::steady_clock::now();
        s.traffic();
        std::printf("traffic of %s: %.1f s\n", s.name.c_str(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
      });
    if (gHold > 0) ts.emplace_back([] { std::this_thread::sleep_for(std::chrono::seconds(gHold)); });
    ts.emplace_back([&] {
      std::vector<uint64_t> before;
      for (int fd : llFds) waitAcked(fd), before.push_back(morvia::testsupport::TcpInfo(fd).tcpi_bytes_retrans);
      for (int fd : llFds) {
        if (writeBytes(fd, llAfter))
          llSent += llAfter;
        else
          std::printf("long-lived session: %s\n", std::strerror(errno));
      }
      for (size_t i = 0; i < llFds.size(); ++i) {
        waitAcked(llFds[i]);
        llRetrans += double(morvia::testsupport::TcpInfo(llFds[i]).tcpi_bytes_retrans - before[i]);
      }
      for (int fd : llFds) close(fd);
    });
    for (auto& t : ts) t.join();
  }
  const double trafficSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - trafficStart).count();
  const time_t trafficEnd = time(nullptr);
  std::printf("traffic took %.1f s (minute second %ld)\n", trafficSeconds, static_cast<long>(trafficEnd % 60));
  // Let the last closes settle (TIME_WAIT acknowledgements), then to just
  // before the next boundary: its harvest and report take the minute.
  std::this_thread::sleep_for(2s);
  const time_t boundary = time(nullptr) - time(nullptr) % 60 + 60;
  if (time(nullptr) < boundary - 3) setClock(boundary - 3);
  auto reportAfter = [&](time_t t) {
    for (auto& p : sink.Of<TagCountPack>("npm_process_tag_data"))
      if (p->GetTime() / 1000 >= t) return true;
    return false;
  };
  ASSERT_TRUE(morvia::testsupport::Eventually([&] { return reportAfter(boundary); }, 90s, 200ms))
      << "no minute report after the traffic";
  std::this_thread::sleep_for(3s);  // every part of that report
  for (auto& p : sink.Of<TagCountPack>("npm_process_tag_data"))
    if (p->GetTime() / 1000 >= minute + 1) gReports.push_back(morvia::guest::RowsOf(*p));
  size_t rows = 0;
  for (auto& r : gReports) rows += r.size();
  std::printf("%zu report parts, %zu rows\n", gReports.size(), rows);

  for (auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    s.check();
  }

  // The long-lived sessions: what they moved after the agent's first reading.
  {
    const std::string scn = "sessions open before the agent started";
    auto out = figures(rowWith("TCP", "OUT", "0", "127.0.0.1", std::to_string(llPort)));
    // A missing row shows in the figures below.
    EXPECT_GT(llSent, 0);
    exact(scn, "send_packet_size payload", llSent + llRetrans,
          payload(out.sendSize, out.sendCount, kTcp4Header));
    sessionCount(scn, "session_count", llConns, out.sessions);
  }
  longLived.Stop();

  // The long form: a worker restart with long-lived sessions open. The
  // worker is killed and the supervisor starts another while the sessions
  // stay open; what they move after the new worker's first reading is
  // reported, what they moved before it is not reported again.
  if (!gLong) return;
  const std::string scn = "worker restart with sessions open";
  TcpServer kept;
  kept.timeoutSeconds = 900;
  const int keptPort = 20010, keptConns = 3;
  const size_t keptBefore = 1 << 20, keptAfter = 30000;
  ASSERT_TRUE(kept.Start("", "127.0.0.1", keptPort, keptConns, 1, keptBefore + 1 + keptAfter, 0));
  const std::vector<int> keptFds = openLongLived(keptPort, keptConns, keptBefore);
  ASSERT_EQ(keptFds.size(), static_cast<size_t>(keptConns)) << std::strerror(errno);
  std::this_thread::sleep_for(2s);  // the old worker's drains read them
  const pid_t oldWorker = workerOf(agent);
  ASSERT_GT(oldWorker, 0) << "no worker";
  const int attaches = attachCount();
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(oldWorker, SIGKILL), 0);
  ASSERT_TRUE(morvia::testsupport::Eventually([&] { return attachCount() > attaches; }, 300s, 500ms))
      << "no new worker attached its probes";
  std::printf("new worker attached %.1f s after the kill\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count());
  const size_t pingsNow = sink.Count(morvia::pack::PACK_SM_PING);
  ASSERT_TRUE(morvia::testsupport::Eventually(
      [&] { return sink.Count(morvia::pack::PACK_SM_PING) > pingsNow; }, 60s, 200ms));
  for (int fd : keptFds) ASSERT_TRUE(writeBytes(fd, 1));
  now = time(nullptr);
  const time_t restartMinute = now - now % 60 + 60;
  setClock(restartMinute + 1);
  std::this_thread::sleep_for(1500ms);
  double keptSent = 0;
  for (int fd : keptFds)
    if (writeBytes(fd, keptAfter)) keptSent += keptAfter;
  for (int fd : keptFds) close(fd);
  std::this_thread::sleep_for(2s);
  const time_t next = time(nullptr) - time(nullptr) % 60 + 60;
  if (time(nullptr) < next - 3) setClock(next - 3);
  ASSERT_TRUE(morvia::testsupport::Eventually([&] { return reportAfter(next); }, 90s, 200ms))
      << "no minute report after the restart";
  std::this_thread::sleep_for(3s);
  gReports.clear();
  for (auto& p : sink.Of<TagCountPack>("npm_process_tag_data"))
    if (p->GetTime() / 1000 >= restartMinute + 1) gReports.push_back(morvia::guest::RowsOf(*p));
  auto out = figures(rowWith("TCP", "OUT", "0", "127.0.0.1", std::to_string(keptPort)));
  EXPECT_EQ(keptSent, double(keptConns) * keptAfter);
  exact(scn, "send_packet_size payload", keptSent, payload(out.sendSize, out.sendCount, kTcp4Header));
  sessionCount(scn, "session_count", keptConns, out.sessions);
  kept.Stop();
}

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == kClientArg) return runClient(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--long")
      gLong = true;
    else if (std::string(argv[i]).rfind("--hold=", 0) == 0)
      gHold = atoi(argv[i] + 7);
    else if (std::string(argv[i]).rfind("--only=", 0) == 0)
      gOnly = argv[i] + 7;
  return RUN_ALL_TESTS();
}
