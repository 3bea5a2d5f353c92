// Soak and fault runs of the real agent inside a guest kernel. Two agents
// run side by side, each with its own home, collector and keepalive socket
// (agent B in a mount namespace of its own, so both can own
// /var/run/morvia_vozi.sock):
//   A: a TCP connection storm from several processes plus UDP bursts, its
//      worker's memory and CPU sampled, its minute reports counted; the
//      collector stopped and restarted, the tag rule file replaced with
//      garbage, and at the end its worker hung with SIGSTOP.
//   B: watches UDP only; its configuration file is broken and repaired.
//   C (its own test, disabled): the shipped settings under churn from
//      short-lived processes: a worker crash, a collector outage, stop
//      signals in an outage (the long form adds a stalled scheduler).
// Short form (CI): the guest clock is moved to just before every minute
// boundary so minute reports come every ~12 s. Long form: a number of
// minutes as first argument (or SOAK_MINUTES) storms that long on the real
// clock, and B takes both the configuration and the hang fault.
//
//   scripts/vm/guest-test.sh 6.1 build-soak/tests/soak/test_soak_guest [minutes]
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_files.h"
#include "support/prometheus_server.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/collector_server.h"

// Sanitizer builds: two agents, the storm processes and this one share the
// guest's 1 GiB, so freed memory is held back less than by default.
#define SOAK_ASAN_OPTIONS "quarantine_size_mb=16:malloc_context_size=8"
extern "C" __attribute__((used)) const char* __asan_default_options() { return SOAK_ASAN_OPTIONS; }
// The workers' standard error is /dev/null: their reports go to files.
constexpr const char* kAgentAsanLog = "/tmp/soak/asan";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under emulation a sanitized harvest can overrun the minute boundary, and a
// skipped tick skips that minute's report: counted, not asserted.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

using namespace std::chrono_literals;
using morvia::pack::TagCountPack;

constexpr const char* kDir = "/tmp/soak";
constexpr int kTcpPort = 19000;
constexpr int kUdpPort = 19001;
constexpr int kClients = 4;
// Collector ports below the ephemeral range: while the collector is down, a
// storm client could otherwise take its port as source port.
constexpr int kCollectorPortA = 17001, kCollectorPortB = 17002, kCollectorPortC = 17003;
// The defaults run's worker serves its metrics here: the samples show its heap.
constexpr int kMetricsPortC = 17013;

int gMinutes = 0;  // 0: short form
// Long form of the defaults run: the outage's length and whether the
// stalled scheduler runs (targeted shorter runs leave it out).
int gOutageSeconds = 600;
bool gStall = true;
// Milliseconds of the emulation calibration on the host (scripts/soak.sh
// measures it before the boot); 0: unknown.
double gHostCalibrationMs = 0;

using morvia::guest::ReadFile;
using morvia::guest::Sh;
using morvia::guest::WriteFile;

// Seconds on the monotonic clock; the guest's wall clock is moved by the test.
double mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Seconds since boot, the clock of a process's start time in /proc.
double bootNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool eventually(const std::function<bool()>& cond, double seconds) {
  const double end = mono() + seconds;
  while (mono() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

void sleepUntil(double monoT) {
  while (mono() < monoT) std::this_thread::sleep_for(100ms);
}

// ---- /proc -------------------------------------------------------------------

struct ProcStat {
  bool ok = false;
  char state = '?';
  pid_t ppid = 0;
  long long cpuTicks = 0;  // user + system
  double startSec = 0;     // since boot
  int exitCode = -1;       // wait status of a zombie
};

ProcStat readStatAt(const std::string& dir) {
  ProcStat s;
  std::string text = ReadFile(dir + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return s;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> f;  // f[n - 3] is field n of proc(5)
  for (std::string x; in >> x;) f.push_back(x);
  if (f.size() < 20) return s;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  s.ok = true;
  s.state = f[0][0];
  s.ppid = std::atoi(f[1].c_str());
  s.cpuTicks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  s.startSec = static_cast<double>(std::atoll(f[19].c_str())) / hz;
  if (f.size() > 49) s.exitCode = std::atoi(f[49].c_str());
  return s;
}

ProcStat readStat(pid_t pid) { return readStatAt("/proc/" + std::to_string(pid)); }

// CPU ticks of each thread of a process.
std::map<pid_t, long long> threadTicks(pid_t pid) {
  std::map<pid_t, long long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    ProcStat st = readStatAt(dir + "/" + e->d_name);
    if (st.ok) out[tid] = st.cpuTicks;
  }
  closedir(d);
  return out;
}

// The threads that used the most CPU between two readings, as
// "tid pct% wchan" (the kernel function a thread sleeps in tells it apart).
std::string busiestThreads(pid_t pid, const std::map<pid_t, long long>& before,
                           const std::map<pid_t, long long>& after, double seconds) {
  std::vector<std::pair<long long, pid_t>> used;
  for (const auto& [tid, ticks] : after) {
    auto it = before.find(tid);
    used.emplace_back(ticks - (it == before.end() ? 0 : it->second), tid);
  }
  std::sort(used.rbegin(), used.rend());
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string out;
  for (size_t i = 0; i < used.size() && i < 4 && used[i].first > 0; ++i) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(used[i].second);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s%d %.1f%% %s", out.empty() ? "" : ", ", used[i].second,
                  100.0 * static_cast<double>(used[i].first) / hz / seconds, ReadFile(dir + "/wchan").c_str());
    out += buf;
  }
  return out.empty() ? "-" : out;
}

long statusKb(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  return -1;
}

long rssKb(pid_t pid) { return statusKb(pid, "VmRSS:"); }

// The youngest live (not zombie) child of a supervisor: its worker (a
// killed one may still be ending next to it).
pid_t workerOf(pid_t supervisor) {
  pid_t found = -1;
  double start = -1;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    ProcStat s = readStat(pid);
    if (s.ok && s.ppid == supervisor && s.state != 'Z' && s.startSec >= start) found = pid, start = s.startSec;
  }
  closedir(d);
  return found;
}

// TCP sockets by kind: live ones hold entries in the session maps.
struct SocketCount {
  long live = 0, timeWait = 0;
};

SocketCount countSockets() {
  SocketCount c;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(path));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st;
      f >> sl >> local >> remote >> st;
      if (st == "06")
        ++c.timeWait;
      else if (st != "0A")
        ++c.live;
    }
  }
  return c;
}

// Entries of the kernel maps with these names, the fullest of each name
// (both agents load their own copies).
std::map<std::string, long> mapEntries(const std::set<std::string>& names) {
  std::map<std::string, long> out;
  uint32_t id = 0;
  for (;;) {
    bpf_attr a{};
    a.start_id = id;
    if (syscall(__NR_bpf, BPF_MAP_GET_NEXT_ID, &a, sizeof a) != 0) break;
    id = a.next_id;
    bpf_attr g{};
    g.map_id = id;
    int fd = static_cast<int>(syscall(__NR_bpf, BPF_MAP_GET_FD_BY_ID, &g, sizeof g));
    if (fd < 0) continue;
    bpf_map_info info{};
    bpf_attr q{};
    q.info.bpf_fd = static_cast<uint32_t>(fd);
    q.info.info_len = sizeof info;
    q.info.info = reinterpret_cast<uint64_t>(&info);
    if (syscall(__NR_bpf, BPF_OBJ_GET_INFO_BY_FD, &q, sizeof q) == 0 && names.count(info.name)) {
      std::vector<char> key(info.key_size), next(info.key_size);
      long n = 0;
      bpf_attr k{};
      k.map_fd = static_cast<uint32_t>(fd);
      k.key = 0;
      k.next_key = reinterpret_cast<uint64_t>(next.data());
      while (syscall(__NR_bpf, BPF_MAP_GET_NEXT_KEY, &k, sizeof k) == 0 && n < 1000000) {
        ++n;
        key = next;
        k.key = reinterpret_cast<uint64_t>(key.data());
      }
      out[info.name] = std::max(out[info.name], n);
    }
    close(fd);
  }
  return out;
}

// Lines of all the agent's log files that contain `needle`.
std::vector<std::string> logLines(const std::string& home, const std::string& needle) {
  std::vector<std::string> out;
  DIR* d = opendir((home + "/logs").c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (std::strstr(e->d_name, ".log") == nullptr) continue;
    std::istringstream in(ReadFile(home + "/logs/" + e->d_name));
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  closedir(d);
  return out;
}

// ---- the guest clock -------------------------------------------------------------

void setClock(time_t t) {
  timespec ts{t, 0};
  if (clock_settime(CLOCK_REALTIME, &ts) != 0) std::perror("clock_settime");
}

// Short form: after the harvest at second 5 of a minute the clock jumps to
// second 55 of the same minute, so every minute takes ~12 s with harvests at
// 55, 0 and 5. Jumps only go forward (a jump back would stall the agent's
// ticker). Each minute entered by the clock running is one boundary.
class ClockDriver {
 public:
  explicit ClockDriver(bool compress) : compress_(compress) {
    thread_ = std::thread([this] { run(); });
  }
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }
  // While held, the clock runs on the real time (no jumps).
  void Hold(bool on) { hold_ = on; }
  std::vector<long> Boundaries() {
    std::lock_guard g(mu_);
    return boundaries_;
  }

 private:
  void run() {
    long minute = time(nullptr) / 60;
    while (!stop_) {
      time_t t = time(nullptr);
      if (t / 60 != minute) {
        minute = t / 60;
        std::lock_guard g(mu_);
        boundaries_.push_back(minute);
      }
      if (compress_ && !hold_ && t % 60 >= 7 && t % 60 < 55) setClock(t - t % 60 + 55);
      std::this_thread::sleep_for(100ms);
    }
  }
  const bool compress_;
  std::atomic<bool> hold_{false}, stop_{false};
  std::mutex mu_;
  std::vector<long> boundaries_;
  std::thread thread_;
};

// ---- the collectors ----------------------------------------------------------------

struct Report {
  double at = 0;    // monotonic arrival
  long minute = 0;  // wall-clock minute at arrival: the boundary it belongs to
  int64_t sessions = 0;
  size_t rows = 0;
  bool list = false;  // "npm_process_tag_list"
};

struct Sink : morvia::collector::PackSink {
  std::mutex mu;
  std::vector<Report> reports;
  std::vector<double> connects;
  void OnConnect(const morvia::collector::AgentInfo&) override {
    std::lock_guard g(mu);
    connects.push_back(mono());
  }
  void OnPack(const morvia::collector::AgentInfo&, uint8_t,
              const morvia::collector::DecodedPack& p) override {
    auto t = std::dynamic_pointer_cast<TagCountPack>(p.pack);
    if (!t || (t->Category != "npm_process_tag_data" && t->Category != "npm_process_tag_list")) return;
    Report r;
    r.at = mono();
    r.minute = time(nullptr) / 60;
    r.list = t->Category == "npm_process_tag_list";
    if (!r.list && t->Data) {
      for (const auto& [name, v] : t->Data->Entries()) {
        auto l = std::dynamic_pointer_cast<morvia::value::ListValue>(v);
        if (!l) continue;
        r.rows = std::max(r.rows, l->Size());
        if (name != "session_count") continue;
        for (size_t i = 0; i < l->Size(); ++i)
          if (auto* n = dynamic_cast<morvia::value::IntValue*>(l->Get(i).get())) r.sessions += n->Val;
      }
    }
    std::lock_guard g(mu);
    reports.push_back(r);
  }
  // Minute reports ("npm_process_tag_data") that arrived after `since`.
  std::vector<Report> DataSince(double since) {
    std::lock_guard g(mu);
    std::vector<Report> out;
    for (const auto& r : reports)
      if (!r.list && r.at > since) out.push_back(r);
    return out;
  }
  size_t Connects() {
    std::lock_guard g(mu);
    return connects.size();
  }
  double LastConnect() {
    std::lock_guard g(mu);
    return connects.empty() ? 0 : connects.back();
  }
};

class Collector {
 public:
  Collector() : secret_(morvia::collector::RandomBytes(16)) {}
  ~Collector() { Stop(); }
  bool Start(int port) {
    morvia::collector::CollectorOptions opt;
    opt.listen = "127.0.0.1:" + std::to_string(port);
    opt.project = morvia::crypto::AccessKey{pcode, secret_};
    server_ = std::make_unique<morvia::collector::CollectorServer>(opt, sink, [](const std::string&) {});
    auto st = server_->Listen();
    if (!st.ok()) {
      error_ = st.error().message;
      return false;
    }
    port_ = server_->Port();
    serve_ = std::thread([this] { server_->Serve(); });
    return true;
  }
  void Stop() {
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }
  int Port() const { return port_; }
  const std::string& LastError() const { return error_; }
  std::string AccessKey() const { return morvia::collector::MakeAccessKey(pcode, secret_); }

  Sink sink;
  int64_t pcode = 4711;

 private:
  std::vector<uint8_t> secret_;
  std::unique_ptr<morvia::collector::CollectorServer> server_;
  std::thread serve_;
  int port_ = 0;
  std::string error_;
};

// ---- the agents --------------------------------------------------------------------

struct Agent {
  std::string name, home, conf;
  Collector collector;
  pid_t supervisor = -1;

  pid_t Worker() const { return workerOf(supervisor); }
  bool WriteConf() { return WriteFile(home + "/morvia.conf", conf); }
  // A report after `since`: a minute report, or for an agent without TCP
  // traffic also the tag list.
  bool ReportedSince(double since, bool listToo = false) {
    std::lock_guard g(collector.sink.mu);
    for (const auto& r : collector.sink.reports)
      if (r.at > since && (listToo || !r.list)) return true;
    return false;
  }
};

pid_t spawnAgent(const std::string& bin, Agent& a, bool ownRunDir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (ownRunDir) {
      // Its own /var/run, so its keepalive socket is its own.
      if (unshare(CLONE_NEWNS) != 0) _exit(126);
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
      if (mount("tmpfs", "/var/run", "tmpfs", 0, nullptr) != 0) _exit(125);
    }
    for (const char* k : {"MORVIA_NPM_HOME", "MORVIA_HOME", "MORVIA_CONFIG_HOME"})
      setenv(k, a.home.c_str(), 1);
    setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    setenv("ASAN_OPTIONS",
           (std::string(SOAK_ASAN_OPTIONS) + ":detect_leaks=0:log_path=" + kAgentAsanLog).c_str(), 1);
    int out = open((a.home + ".out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) dup2(out, 1), dup2(out, 2);
    execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// ---- the storm --------------------------------------------------------------------

// Counters shared with the storm processes.
struct Shared {
  std::atomic<uint64_t> tcp[kClients];
  std::atomic<uint64_t> tcpFailed;
  std::atomic<uint64_t> udp;
  std::atomic<int> stopTcp;
  std::atomic<int> stopAll;
};

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// The local server: several accepting threads (one short session each at a
// time) and a UDP echo. Runs until killed.
[[noreturn]] void runServer(int readyFd) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(kTcpPort);
  bool ok = bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(lfd, 1024) == 0;
  int ufd = socket(AF_INET, SOCK_DGRAM, 0);
  auto u = loopback(kUdpPort);
  ok = ok && bind(ufd, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0;
  char c = ok ? 'y' : 'n';
  (void)!write(readyFd, &c, 1);
  for (int i = 0; i < kClients; ++i) {
    std::thread([lfd] {
      char buf[512];
      for (;;) {
        if (!readable(lfd, 1000)) continue;
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) continue;
        ssize_t n = readable(fd, 5000) ? recv(fd, buf, sizeof buf, 0) : -1;
        if (n > 0) (void)!send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        while (readable(fd, 5000) && recv(fd, buf, sizeof buf, 0) > 0) {
        }
        close(fd);
      }
    }).detach();
  }
  char buf[2048];
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    if (!readable(ufd, 1000)) continue;
    ssize_t n = recvfrom(ufd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0) sendto(ufd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// One storm client: short TCP sessions back to back; the client closes first.
[[noreturn]] void runClient(Shared* s, int i) {
  auto a = loopback(kTcpPort);
  char buf[64];
  std::memset(buf, 's', sizeof buf);
  while (!s->stopTcp.load()) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              send(fd, buf, sizeof buf, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof buf) &&
              readable(fd, 5000) && recv(fd, buf, sizeof buf, 0) > 0;
    close(fd);
    if (ok) {
      s->tcp[i].fetch_add(1);
    } else {
      s->tcpFailed.fetch_add(1);
      std::this_thread::sleep_for(10ms);
    }
  }
  _exit(0);
}

// Churn from short-lived processes: `perSecond` times a second a fresh
// process makes one TCP session and ends.
[[noreturn]] void runChurn(Shared* s, int perSecond) {
  auto a = loopback(kTcpPort);
  while (!s->stopTcp.load()) {
    const double next = mono() + 1.0 / perSecond;
    pid_t c = fork();
    if (c == 0) {
      char buf[64];
      std::memset(buf, 'c', sizeof buf);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                send(fd, buf, sizeof buf, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof buf) &&
                readable(fd, 5000) && recv(fd, buf, sizeof buf, 0) > 0;
      close(fd);
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    if (c > 0 && waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0) {
      s->tcp[0].fetch_add(1);
    } else {
      s->tcpFailed.fetch_add(1);
    }
    sleepUntil(next);
  }
  _exit(0);
}

// UDP bursts: every second 5 fresh sockets send 20 datagrams each.
[[noreturn]] void runUdp(Shared* s) {
  auto a = loopback(kUdpPort);
  char buf[200];
  std::memset(buf, 'u', sizeof buf);
  while (!s->stopAll.load()) {
    const double next = mono() + 1;
    for (int k = 0; k < 5; ++k) {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      for (int j = 0; j < 20; ++j)
        if (sendto(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0)
          s->udp.fetch_add(1);
      for (int j = 0; j < 20 && readable(fd, 50); ++j) (void)!recv(fd, buf, sizeof buf, 0);
      close(fd);
    }
    sleepUntil(next);
  }
  _exit(0);
}

// ---- the samples -------------------------------------------------------------------

// Milliseconds this machine takes for fixed pieces of work of the kinds a
// worker does: reads of /proc (its process lookups) and plain user-space
// work. Run on the host
// (`test_soak_guest calibrate`) and in the guest, their ratio is what
// emulation adds to a CPU figure.
struct Calibration {
  double total = 0;  // ms
  std::string text;
};

Calibration emulationCalibration() {
  // CPU time of this process, not wall time: a loaded host then slows
  // neither figure by waiting, while a guest's CPU time grows with the host
  // taking its virtual CPUs away, as the worker's does.
  auto cpuMs = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return 1000.0 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  auto ms = [&](const std::function<void()>& f) {
    const double t = cpuMs();
    f();
    return cpuMs() - t;
  };
  const double proc = ms([] {
    for (int i = 0; i < 2000; ++i) (void)ReadFile("/proc/self/stat");
  });
  const double user = ms([] {
    volatile uint64_t h = 1469598103934665603ULL;
    for (int i = 0; i < 20000000; ++i) h = (h ^ static_cast<uint64_t>(i)) * 1099511628211ULL;
  });
  char buf[200];
  std::snprintf(buf, sizeof buf, "CPU time of 2000 /proc reads %.0f ms, of a user-space loop %.0f ms", proc,
                user);
  return {proc + user, buf};
}

struct Sample {
  double t = 0;  // seconds since the storm started
  pid_t pid = -1;
  long rss = -1;           // kB
  long anon = -1;          // kB of rss: the process's own pages, not the mapped files
  // kB of the worker's heap from its metrics: held, free pages kept, cached objects; -1 unread.
  long heapInUse = -1, heapFree = -1, heapCached = -1;
  long long cpuTicks = 0;  // worker user + system
  SocketCount sockets;
  uint64_t tcp = 0, udp = 0;
  std::map<std::string, long> maps;
  // How many times the host's CPU time the calibration took in the guest
  // just before this sample; 0: not measured.
  double slower = 0;
  double age = 0;  // seconds the worker has run
};

const std::set<std::string> kSessionMaps = {"sessionInfoMap", "sessionStateMap", "tcpStateMap",
                                            "closeStateMap"};

class Sampler {
 public:
  // calibrateEvery > 0: the emulation factor is measured again that often
  // (seconds), since it follows the host's load.
  // metricsPort > 0: the worker's heap is read from its metrics endpoint.
  Sampler(Agent& a, Shared* s, double period, double start, double calibrateEvery = 0, int metricsPort = 0)
      : agent_(a), shared_(s), period_(period), start_(start), calibrateEvery_(calibrateEvery),
        metricsPort_(metricsPort) {
    thread_ = std::thread([this] { run(); });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Sample> Samples() {
    std::lock_guard g(mu_);
    return samples_;
  }

 private:
  void run() {
    double calibrated = -1e9, slower = 0;
    while (!stop_) {
      if (calibrateEvery_ > 0 && mono() - calibrated >= calibrateEvery_ - 1) {
        calibrated = mono();
        slower = emulationCalibration().total / gHostCalibrationMs;
      }
      Sample x;
      x.slower = slower;
      x.t = mono() - start_;
      x.pid = agent_.Worker();
      ProcStat st = readStat(x.pid);
      x.age = st.ok ? bootNow() - st.startSec : 0;
      x.rss = rssKb(x.pid);
      x.anon = statusKb(x.pid, "RssAnon:");
      if (metricsPort_ > 0) {
        const std::string text = morvia::testsupport::LoopbackGet(metricsPort_, "/metrics").body;
        auto kb = [&](const std::string& state) {
          const std::string series = "\nmorvia_worker_heap_bytes{state=\"" + state + "\"} ";
          const auto at = text.find(series);
          return at == std::string::npos ? -1L : static_cast<long>(std::atof(text.c_str() + at + series.size()) / 1024);
        };
        x.heapInUse = kb("in_use"), x.heapFree = kb("free"), x.heapCached = kb("cached");
      }
      x.cpuTicks = st.cpuTicks;
      x.sockets = countSockets();
      for (auto& c : shared_->tcp) x.tcp += c.load();
      x.udp = shared_->udp.load();
      x.maps = mapEntries(kSessionMaps);
      {
        std::lock_guard g(mu_);
        samples_.push_back(x);
      }
      sleepUntil(start_ + x.t + period_);
    }
  }
  Agent& agent_;
  Shared* shared_;
  const double period_, start_, calibrateEvery_;
  const int metricsPort_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// Figures for the closing block, printed at the end whatever happened.
std::vector<std::string> gFigures;
std::mutex gFiguresMu;
void figure(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void figure(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard g(gFiguresMu);
  gFigures.push_back(buf);
  std::printf("soak: %s\n", buf);
  std::fflush(stdout);
}

// ---- the faults --------------------------------------------------------------------

// The next moment, not before `notBefore`, that lies `lead` seconds before
// one of the worker's keepalive frames (sent at its start and every 60 s
// after): a fault placed there is caught 120 s later instead of 180 s.
double beforeNextFrame(pid_t worker, double notBefore, double lead) {
  const double start = readStat(worker).startSec - bootNow() + mono();
  double t = start + 60 - lead;
  while (t < notBefore) t += 60;
  return t;
}

// The supervisor's next worker after old, or -1 when none comes within 200 s.
pid_t awaitNewWorker(Agent& a, pid_t old) {
  pid_t fresh = -1;
  const bool came = eventually(
      [&] {
        fresh = a.Worker();
        return fresh > 0 && fresh != old;
      },
      200);
  return came ? fresh : -1;
}

// Hung worker: stopped, it sends no frames; the supervisor kills it at the
// latest 180 s after its last frame and starts a new one that reports again.
void hangFault(Agent& a, double notBefore) {
  const pid_t old = a.Worker();
  ASSERT_GT(old, 0);
  sleepUntil(beforeNextFrame(old, notBefore, 4));
  const pid_t still = a.Worker();
  ASSERT_EQ(still, old) << a.name << ": the worker changed before the hang";
  const size_t kills = logLines(a.home, "child health check timeout, child kill").size();
  const double t0 = mono();
  ASSERT_EQ(kill(old, SIGSTOP), 0);
  const pid_t fresh = awaitNewWorker(a, old);
  ASSERT_GT(fresh, 0) << a.name << ": no new worker after SIGSTOP";
  const double restart = mono() - t0;
  figure("%s hang fault: stopped worker %d replaced by %d after %.1f s", a.name.c_str(), old, fresh, restart);
  EXPECT_LE(restart, 185) << "the supervisor lets a hung worker live longer than 180 s";
  // Its own part is over (the kernel may still be releasing its probes).
  const ProcStat gone = readStat(old);
  EXPECT_TRUE(!gone.ok || gone.state == 'Z' || rssKb(old) < 0) << "the hung worker is still there";
  EXPECT_GT(logLines(a.home, "child health check timeout, child kill").size(), kills);
  const double t1 = mono();
  EXPECT_TRUE(eventually([&] { return a.ReportedSince(t1, true); }, 180))
      << a.name << ": the new worker never reported";
  figure("%s hang fault: first report of the new worker %.1f s after its start", a.name.c_str(), mono() - t1);
}

// Broken configuration: the worker ends with status 1 within a check period,
// the supervisor starts the next one at once, and after the repair it reports.
void configFault(Agent& a, double notBefore) {
  ASSERT_TRUE(eventually([&] { return a.ReportedSince(0, true); }, 240)) << a.name << ": never reported";
  const pid_t old = a.Worker();
  ASSERT_GT(old, 0);
  // The watcher needs up to 3 s to notice.
  sleepUntil(beforeNextFrame(old, std::max(notBefore, mono()), 10));
  ASSERT_EQ(a.Worker(), old);
  const double t0 = mono();
  // "\u" without four hexadecimal digits: the parser refuses the file.
  ASSERT_TRUE(WriteFile(a.home + "/morvia.conf", a.conf + "broken=\\u12G4\n"));
  ProcStat st;
  EXPECT_TRUE(eventually(
      [&] {
        st = readStat(old);
        return !st.ok || st.state == 'Z';
      },
      20))
      << a.name << ": the worker kept running on a broken configuration";
  const double died = mono() - t0;
  ASSERT_TRUE(a.WriteConf());
  if (st.ok) {
    EXPECT_TRUE(WIFEXITED(st.exitCode) && WEXITSTATUS(st.exitCode) == 1) << "wait status " << st.exitCode;
  }
  const pid_t fresh = awaitNewWorker(a, old);
  ASSERT_GT(fresh, 0) << a.name << ": no new worker after the configuration fault";
  const double restart = mono() - t0;
  figure(
      "%s config fault: worker %d ended %.1f s after the bad line (wait status %d), worker %d started "
      "after %.1f s",
      a.name.c_str(), old, died, st.exitCode, fresh, restart);
  // The watcher's 3 s, the first 1-s pause, and room for a loaded machine.
  EXPECT_LE(restart, 10) << "an exited worker must be replaced at once, not at the keepalive timeout";
  const double t1 = mono();
  EXPECT_TRUE(eventually([&] { return a.ReportedSince(t1, true); }, 180))
      << a.name << ": the new worker never reported";
  figure("%s config fault: first report of the new worker %.1f s after its start", a.name.c_str(),
         mono() - t1);
  // The status is known once the kernel let the old process be reaped (after
  // it detached its probes), which may be after the next worker started.
  EXPECT_TRUE(eventually([&] { return !logLines(a.home, "command wait error : exit status 1").empty(); }, 60))
      << "the supervisor did not log the worker's exit status";
}

// ---- the test ----------------------------------------------------------------------

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared_, MAP_FAILED);
    new (shared_) Shared{};
  }
  void TearDown() override {
    for (pid_t p : helpers_) kill(p, SIGKILL), waitpid(p, nullptr, 0);
    for (Agent* a : {&a_, &b_, &c_}) {
      if (a->supervisor <= 0) continue;
      pid_t w = a->Worker();
      kill(a->supervisor, SIGTERM);
      waitpid(a->supervisor, nullptr, 0);
      if (w > 0) kill(w, SIGKILL);
      if (HasFailure())
        Sh("tail -n 40 " + a->home + "/logs/*.log " + a->home + ".out 2>/dev/null | grep -v '^.\\{19\\} *$'");
      a->collector.Stop();
    }
    if (!c_.home.empty()) {
      // The agent's own verdicts, so the figures can be explained.
      std::vector<std::string> lines;
      for (const char* id : {"[CPUOver]", "[HealthCheckFail]", "[HealthCheckReady]", "[superviseCheck]",
                             "[superviseRunError]", "[StartWorker]", "[KeepAlive]", "[exit]"})
        for (auto& l : logLines(c_.home, id)) lines.push_back(l);
      std::sort(lines.begin(), lines.end());
      std::printf("\n==== agent health lines (c) ====\n");
      for (const auto& l : lines) std::printf("%s\n", l.c_str());
    }
    std::printf("\n==== soak figures (%s form) ====\n", gMinutes ? "long" : "short");
    for (const auto& f : gFigures) std::printf("%s\n", f.c_str());
    std::printf("==== end of soak figures ====\n");
    std::fflush(stdout);
  }

  // A storm process keeps none of this process's descriptors (above all not
  // the collectors' listening sockets, which would outlive a collector stop).
  pid_t fork1(const std::function<void()>& body, int keep = -1) {
    pid_t p = fork();
    if (p == 0) {
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep) close(fd);
      body();
      _exit(0);
    }
    helpers_.push_back(p);
    return p;
  }

  // defaults: the shipped interval and CPU limits instead of the storm's.
  void setUpAgent(Agent& a, const std::string& name, int port, const std::string& extra, bool defaults = false,
                  int cpuLimit = 5) {
    a.name = name;
    a.home = std::string(kDir) + "/" + name;
    ASSERT_EQ(Sh("mkdir -p " + a.home), 0);
    ASSERT_TRUE(a.collector.Start(port));
    ASSERT_TRUE(
        WriteFile(a.home + "/tagrule.yaml",
                  "processType:\n  soak-type: [\"test_soak_guest\"]\nappNameDefault: \"process_type\"\n"));
    // CPULimit 100: under emulation the storm's CPU share is no health problem.
    const std::string limits =
        defaults ? "intervalOption=6\nCPULimit=" + std::to_string(cpuLimit) + "\nCPULimitCheckCount=3\n"
                 : std::string("intervalOption=1\nCPULimit=100\n");
    a.conf = "accesskey=" + a.collector.AccessKey() +
             "\nmorvia.server.host=127.0.0.1\nnet_udp_port=" + std::to_string(a.collector.Port()) +
             "\ntagRuleConfig=" + a.home + "/tagrule.yaml\n" + limits + extra;
    ASSERT_TRUE(a.WriteConf());
  }

  // The guest's directories and files every run needs, the agent binary,
  // and the storm server (first, so an agent's port scan sees it).
  void prepareGuest() {
    ASSERT_EQ(Sh(std::string("mkdir -p ") + kDir + " /var/run /etc"), 0);
    ASSERT_TRUE(WriteFile("/etc/os-release", "ID=debian\n"));
    ASSERT_TRUE(WriteFile("/proc/sys/net/ipv4/ip_local_port_range", "20000 65000\n"));
    ASSERT_TRUE(morvia::guest::WriteAgent(Binary()));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    fork1([&] { runServer(ready[1]); }, ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(c, 'y') << "the storm server could not listen";
  }
  static std::string Binary() { return std::string(kDir) + "/morvia-vozi"; }

  Shared* shared_ = nullptr;
  std::vector<pid_t> helpers_;
  Agent a_, b_, c_;
};

TEST_F(Soak, StormAndFaults) {
  const bool longForm = gMinutes > 0;
  prepareGuest();
  if (HasFatalFailure()) return;
  // A relays its probes' warnings, which tell why a map-full mark was set.
  setUpAgent(a_, "a", kCollectorPortA, "bpf_logtype=1\nbpf_loglevel=1\n");
  setUpAgent(b_, "b", kCollectorPortB, "tcpTrace=false\n");
  if (HasFatalFailure()) return;
  const std::string bin = Binary();

  const double t0 = mono();
  a_.supervisor = spawnAgent(bin, a_, false);
  b_.supervisor = spawnAgent(bin, b_, true);
  ASSERT_GT(a_.supervisor, 0);
  ASSERT_GT(b_.supervisor, 0);
  ASSERT_TRUE(
      eventually([&] { return a_.collector.sink.Connects() > 0 && b_.collector.sink.Connects() > 0; }, 150))
      << "an agent never connected";
  // Each worker logs one "BPF Attach" line once its probes are attached,
  // kprobes or trampolines alike.
  auto attached = [&] {
    return static_cast<size_t>(!logLines(a_.home, "BPF Attach").empty()) +
           static_cast<size_t>(!logLines(b_.home, "BPF Attach").empty());
  };
  ASSERT_TRUE(eventually([&] { return attached() >= 2; }, 240)) << "the probes never attached";
  figure("agents connected and probes attached %.1f s after start", mono() - t0);

  ClockDriver clock(!longForm);
  fork1([&] { runUdp(shared_); });
  for (int i = 0; i < kClients; ++i) fork1([&, i] { runClient(shared_, i); });
  const double stormStart = mono();
  Sampler sampler(a_, shared_, longForm ? 10 : 3, stormStart);

  // B's faults run beside A's storm.
  std::thread faultsB([&] {
    configFault(b_, 0);
    if (longForm && !::testing::Test::HasFatalFailure()) hangFault(b_, 0);
  });
  struct JoinOnExit {
    std::thread& t;
    ~JoinOnExit() {
      if (t.joinable()) t.join();
    }
  } joinB{faultsB};

  // The storm, and on A during it: the collector restarted, the rules broken.
  const double stormLen = longForm ? gMinutes * 60.0 : 95;
  const double warmUp = longForm ? 120 : 20;
  const double collectorAt = stormStart + stormLen * (longForm ? 0.3 : 0.25);
  const double rulesAt = stormStart + stormLen * (longForm ? 0.6 : 0.55);
  // Short form: the storm ends so that the hang fault falls just before a frame.
  const double stormEnd =
      longForm ? stormStart + stormLen : beforeNextFrame(a_.Worker(), stormStart + stormLen + 12, 4) - 12;

  sleepUntil(stormStart + warmUp);
  const size_t warmBoundaries = clock.Boundaries().size();
  sleepUntil(collectorAt);
  std::vector<long> downMinutes;
  {
    // Right after a minute report, so no boundary falls into the outage.
    const double since = mono();
    EXPECT_TRUE(eventually([&] { return !a_.collector.sink.DataSince(since).empty(); }, 90))
        << "no minute report before the collector fault";
    clock.Hold(true);
    const size_t connects = a_.collector.sink.Connects();
    const auto before = clock.Boundaries();
    const double stopT = mono();
    a_.collector.Stop();
    std::this_thread::sleep_for(5s);
    ASSERT_TRUE(a_.collector.Start(a_.collector.Port())) << a_.collector.LastError();
    const double upT = mono();
    const auto after = clock.Boundaries();
    downMinutes.assign(after.begin() + static_cast<long>(before.size()), after.end());
    EXPECT_TRUE(eventually([&] { return a_.collector.sink.Connects() > connects; }, 120))
        << "the agent never reconnected";
    const double reconnect = a_.collector.sink.LastConnect() - upT;
    clock.Hold(false);
    const double resumed = mono();
    EXPECT_TRUE(eventually([&] { return !a_.collector.sink.DataSince(resumed).empty(); }, 90))
        << "minute reports did not resume after the collector restart";
    figure(
        "collector fault: down %.1f s, agent reconnected %.1f s after the restart, next minute report %.1f s "
        "after that",
        upT - stopT, reconnect, mono() - resumed);
  }

  sleepUntil(rulesAt);
  {
    const pid_t worker = a_.Worker();
    const size_t errors = logLines(a_.home, "tagRuleFileCheck").size();
    ASSERT_TRUE(WriteFile(a_.home + "/tagrule.yaml", "processType: [unclosed\n  - {\x01\x02 garbage\n"));
    const double since = mono();
    EXPECT_TRUE(eventually([&] { return logLines(a_.home, "tagRuleFileCheck").size() > errors; }, 30))
        << "the rule error was not logged";
    figure("rule fault: error logged %.1f s after the garbage file", mono() - since);
    EXPECT_TRUE(eventually([&] { return !a_.collector.sink.DataSince(since + 1).empty(); }, 90))
        << "no minute report after the garbage rule file";
    EXPECT_EQ(a_.Worker(), worker) << "the worker did not survive the garbage rule file";
    auto lines = logLines(a_.home, "tagRuleFileCheck");
    if (!lines.empty()) figure("rule fault log: %s", lines.back().c_str());
  }

  sleepUntil(stormEnd);
  // The report of the last boundary crossed in the storm.
  const auto stormBoundaries = clock.Boundaries();
  std::this_thread::sleep_for(longForm ? 10s : 6s);
  shared_->stopTcp = 1;
  sampler.Stop();
  const double stormSecs = mono() - stormStart;

  // ---- what the storm showed ----
  auto samples = sampler.Samples();
  ASSERT_GE(samples.size(), 4u);
  uint64_t tcp = samples.back().tcp, udp = samples.back().udp;
  long maxLive = 0, maxTw = 0;
  for (const auto& s : samples)
    maxLive = std::max(maxLive, s.sockets.live), maxTw = std::max(maxTw, s.sockets.timeWait);
  figure(
      "storm: %d client processes, %llu TCP sessions in %.1f s = %.0f sessions/s (%llu failed); %llu UDP "
      "datagrams = %.0f/s",
      kClients, static_cast<unsigned long long>(tcp), stormSecs, static_cast<double>(tcp) / stormSecs,
      static_cast<unsigned long long>(shared_->tcpFailed.load()), static_cast<unsigned long long>(udp),
      static_cast<double>(udp) / stormSecs);
  figure("storm: at most %ld live TCP sockets, %ld in TIME_WAIT", maxLive, maxTw);
  figure(
      "samples: t(s) worker rss(KiB) cpu-share(%%) sessions/s live time-wait | entries of sessionInfoMap "
      "sessionStateMap tcpStateMap closeStateMap");
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto& s = samples[i];
    double share = 0, rate = 0;
    if (i > 0 && samples[i - 1].pid == s.pid) {
      const double dt = s.t - samples[i - 1].t;
      share = 100.0 * static_cast<double>(s.cpuTicks - samples[i - 1].cpuTicks) / hz / dt;
      rate = static_cast<double>(s.tcp - samples[i - 1].tcp) / dt;
    }
    auto m = s.maps;
    figure("  %6.1f %6d %8ld %6.1f %7.0f %5ld %6ld | %5ld %5ld %5ld %5ld", s.t, s.pid, s.rss, share, rate,
           s.sockets.live, s.sockets.timeWait, m["sessionInfoMap"], m["sessionStateMap"], m["tcpStateMap"],
           m["closeStateMap"]);
  }
  // Memory flat after the warm-up (one worker throughout).
  const Sample* base = nullptr;
  for (const auto& s : samples)
    if (s.t >= warmUp && s.pid == samples.front().pid) {
      base = &s;
      break;
    }
  ASSERT_TRUE(base) << "no sample after the warm-up";
  long maxRss = 0;
  for (const auto& s : samples) {
    EXPECT_EQ(s.pid, samples.front().pid) << "the worker changed during the storm";
    if (&s < base) continue;
    maxRss = std::max(maxRss, s.rss);
    EXPECT_LE(s.rss, base->rss + std::max(base->rss / 5, 8L * 1024))
        << "worker RSS grew from " << base->rss << " KiB at " << base->t << " s to " << s.rss << " KiB at "
        << s.t << " s";
  }
  const auto& last = samples.back();
  figure("worker RSS: %ld KiB after warm-up (%.0f s), at most %ld KiB, %ld KiB at the end", base->rss,
         base->t, maxRss, last.rss);
  figure("worker CPU during the storm: %.2f s of %.1f s = %.1f%% of one CPU",
         static_cast<double>(last.cpuTicks - samples.front().cpuTicks) / hz, last.t - samples.front().t,
         100.0 * static_cast<double>(last.cpuTicks - samples.front().cpuTicks) / hz /
             (last.t - samples.front().t));

  // One minute report per boundary crossed while the collector was up. A
  // minute without rows sends none, so the count starts after the warm-up,
  // when the storm's sessions fill every minute.
  std::set<long> expected(stormBoundaries.begin() + static_cast<long>(warmBoundaries), stormBoundaries.end());
  for (long m : downMinutes) expected.erase(m);
  std::map<long, std::vector<Report>> byMinute;
  for (const auto& r : a_.collector.sink.DataSince(stormStart)) byMinute[r.minute].push_back(r);
  figure(
      "minute reports: %zu boundaries crossed in the storm, %zu after the warm-up (%zu while the collector "
      "was "
      "down)",
      stormBoundaries.size(), stormBoundaries.size() - warmBoundaries, downMinutes.size());
  for (long m : expected) {
    const auto& got = byMinute[m];
    if (got.size() == 1)
      figure("  minute %ld: %zu rows, %lld sessions", m % 60, got[0].rows,
             static_cast<long long>(got[0].sessions));
    if (kSanitized && got.empty()) {
      figure("  minute %ld: no report (sanitizer build)", m % 60);
      continue;
    }
    EXPECT_EQ(got.size(), 1u) << "minute " << m % 60 << ": " << got.size() << " reports";
  }
  for (const auto& [m, got] : byMinute)
    if (std::find(stormBoundaries.begin(), stormBoundaries.end(), m) == stormBoundaries.end() &&
        !stormBoundaries.empty() && m <= stormBoundaries.back())
      ADD_FAILURE() << "minute report outside the boundaries crossed: minute " << m % 60;

  // Map-full marks only when the live sessions reach the map size.
  size_t marks = 0;
  for (const char* id : {"SessionInfoOver", "SessionStateOver", "TcpStateOver"})
    marks += logLines(a_.home, id).size();
  figure("map-full marks: %zu", marks);
  // The probes' own account of failed inserts, by message.
  std::map<std::string, size_t> warnings;
  for (const char* what : {"Update Fail", "info NULL"})
    for (const auto& line : logLines(a_.home, what)) ++warnings[line.substr(line.rfind(']') + 1)];
  for (const auto& [text, n] : warnings) figure("probe warning \"%s\": %zu log lines", text.c_str(), n);
  if (maxLive < 10240) {
    EXPECT_EQ(marks, 0u) << "map-full marks with at most " << maxLive << " live sessions";
  }

  // Last on A: the hung worker (B's faults may still run meanwhile).
  if (!longForm) hangFault(a_, stormEnd + 11);
  faultsB.join();
  // Sanitizer reports of the agents.
  if (DIR* d = opendir(kDir)) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "asan.", 5) == 0)
        ADD_FAILURE() << e->d_name << ":\n" << ReadFile(std::string(kDir) + "/" + e->d_name);
    closedir(d);
  }
  figure("whole run: %.0f s", mono() - t0);
}

// How a process ends: seconds until its main thread is gone (the leader
// shows as a zombie while other threads still run; a killed or stopping
// worker's own part is over then) and until all its threads are (what
// follows is the kernel releasing its probes, maps and links in the last
// thread); -1 when not within the limit. The kernel functions its threads
// waited in, for the figures.
struct Ending {
  double exiting = -1, gone = -1;
  std::string waits;
};

Ending watchEnding(pid_t pid, double limit) {
  Ending e;
  const double t0 = mono();
  std::set<std::string> seen;
  const std::string dir = "/proc/" + std::to_string(pid);
  while (mono() - t0 < limit) {
    ProcStat st = readStat(pid);
    if (e.exiting < 0 && (!st.ok || st.state == 'Z' || rssKb(pid) < 0)) e.exiting = mono() - t0;
    std::vector<std::string> tasks;
    if (DIR* d = opendir((dir + "/task").c_str())) {
      while (dirent* x = readdir(d))
        if (x->d_name[0] != '.') tasks.push_back(x->d_name);
      closedir(d);
    }
    if (!st.ok || (st.state == 'Z' && tasks.size() <= 1)) {
      e.gone = mono() - t0;
      break;
    }
    if (e.exiting >= 0) {
      for (const auto& t : tasks) {
        std::string w = ReadFile(dir + "/task/" + t + "/wchan");
        if (!w.empty() && w != "0" && seen.insert(w).second) e.waits += (e.waits.empty() ? "" : ",") + w;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return e;
}

// Kilobytes per hour of a least-squares line through the samples of one worker.
double rssSlopePerHour(const std::vector<Sample>& samples) {
  double n = 0, st = 0, sr = 0, stt = 0, str = 0;
  for (const auto& x : samples) {
    if (x.rss <= 0) continue;
    const double r = static_cast<double>(x.rss);
    n += 1, st += x.t, sr += r, stt += x.t * x.t, str += x.t * r;
  }
  const double den = n * stt - st * st;
  return n < 3 || den == 0 ? 0 : 3600.0 * (n * str - st * sr) / den;
}

// The agent at its shipped settings (60-s interval, CPU limit 5% over 3
// checks) under churn from short-lived processes: a worker crash, a
// collector outage, a stalled scheduler (long form) and stop signals in an
// outage and in a boot blocked on its first connection. Not part of the
// test command: each worker start loads its probes for one to three minutes
// under emulation and the run starts three workers, more guest time than
// the test command has; scripts/soak.sh defaults runs it.
TEST_F(Soak, DISABLED_DefaultSettings) {
  const bool longForm = gMinutes > 0;
  // A kernel stuck for minutes shows where on the console (a soft lockup's
  // stack, of every CPU), not only that it is.
  WriteFile("/proc/sys/kernel/printk", "7\n");
  WriteFile("/proc/sys/kernel/softlockup_all_cpu_backtrace", "1\n");
  prepareGuest();
  if (HasFatalFailure()) return;
  // The CPU limit is the shipped 5% of the host's CPU: under emulation the
  // same work takes the guest `slower` times the CPU time (measured with the
  // calibration on both; without a host figure the limit stays 5).
  // The median of three, as on the host: one reading follows a passing peak
  // of the host's load.
  std::vector<Calibration> three = {emulationCalibration(), emulationCalibration(), emulationCalibration()};
  std::sort(three.begin(), three.end(), [](const auto& x, const auto& y) { return x.total < y.total; });
  const Calibration guest = three[1];
  const double slower = gHostCalibrationMs > 0 ? guest.total / gHostCalibrationMs : 1;
  const int cpuLimit = static_cast<int>(std::lround(5 * std::max(1.0, slower)));
  figure("defaults: emulation calibration in the guest (median of %.0f, %.0f, %.0f ms): %s; %.0f ms in all "
         "against %.0f ms on the host: %.1f times slower, CPULimit 5%% of the host is %d%% here",
         three[0].total, three[1].total, three[2].total, guest.text.c_str(), guest.total, gHostCalibrationMs,
         slower, cpuLimit);
  setUpAgent(c_, "c", kCollectorPortC, "metricsAddress=127.0.0.1:" + std::to_string(kMetricsPortC) + "\n", true,
             cpuLimit);
  if (HasFatalFailure()) return;
  const std::string rules = ReadFile(c_.home + "/tagrule.yaml");

  const double t0 = mono();
  fork1([&] { runChurn(shared_, 20); });
  c_.supervisor = spawnAgent(Binary(), c_, true);
  ASSERT_GT(c_.supervisor, 0);
  ClockDriver clock(!longForm);
  ASSERT_TRUE(eventually([&] { return c_.collector.sink.Connects() > 0; }, 150)) << "the agent never connected";
  ASSERT_TRUE(eventually([&] { return c_.ReportedSince(0); }, 420)) << "no minute report";
  figure("defaults: first minute report %.1f s after start", mono() - t0);
  Sampler sampler(c_, shared_, longForm ? 30 : 3, t0, longForm && gHostCalibrationMs > 0 ? 60 : 0, kMetricsPortC);

  // A crashed worker is replaced at once: a new worker process runs within
  // 2 s of the kill. The kernel's release of the old one's probes, maps and
  // links (until it is a zombie) is timed alongside.
  {
    const pid_t old = c_.Worker();
    ASSERT_GT(old, 0);
    const double t = mono();
    ASSERT_EQ(kill(old, SIGKILL), 0);
    Ending end;
    std::thread watch([&] { end = watchEnding(old, 180); });
    const pid_t fresh = awaitNewWorker(c_, old);
    const double replaced = mono() - t;
    watch.join();
    ASSERT_GT(fresh, 0) << "no new worker after the crash";
    figure("defaults: crashed worker %d replaced by %d %.2f s after the kill; the kernel ended the old one "
           "(its last thread gone) %.2f s after the kill (waits: %s)",
           old, fresh, replaced, end.gone, end.waits.c_str());
    EXPECT_GE(end.gone, 0) << "the killed worker did not end within 180 s";
    EXPECT_LE(replaced, 2.0) << "a crashed worker must be replaced within 2 s";
    EXPECT_FALSE(logLines(c_.home, "child exit, child restart").empty());
    const double since = mono();
    EXPECT_TRUE(eventually([&] { return c_.ReportedSince(since); }, 240)) << "the new worker never reported";
  }

  // A stalled scheduler (the tag rule file became a FIFO nobody writes: its
  // read blocks the scheduler thread) is replaced after the stall limit plus
  // at most one keepalive period. The worker must be past its grace period.
  if (longForm && gStall) {
    const pid_t old = c_.Worker();
    sleepUntil(std::max(mono(), readStat(old).startSec - bootNow() + mono() + 150));
    const std::string fifo = c_.home + "/tagrule.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const double t = mono();
    ASSERT_EQ(rename(fifo.c_str(), (c_.home + "/tagrule.yaml").c_str()), 0);
    // The verdict kills it (a stack dump first); its end is watched from
    // the moment its memory goes.
    EXPECT_TRUE(eventually([&] { return rssKb(old) < 0; }, 240)) << "the stalled worker was not ended";
    const double killed = mono() - t;
    // The next worker starts a second later and reads the rules at its
    // start: a regular file again by then.
    ASSERT_TRUE(WriteFile(c_.home + "/tagrule.new", rules));
    ASSERT_EQ(rename((c_.home + "/tagrule.new").c_str(), (c_.home + "/tagrule.yaml").c_str()), 0);
    Ending end;
    std::thread watch([&] { end = watchEnding(old, 180); });
    pid_t fresh = -1;
    EXPECT_TRUE(eventually(
        [&] {
          fresh = c_.Worker();
          return fresh > 0 && fresh != old;
        },
        240));
    const double took = mono() - t;
    watch.join();
    figure("defaults: stalled scheduler: worker %d ended by the supervisor %.1f s after the stall (its last "
           "thread gone %.1f s later), replaced by %d %.1f s after the stall",
           old, killed, end.gone, fresh, took);
    EXPECT_LE(took, 200) << "stall limit 120 s + one 60-s keepalive period + the kill";
    EXPECT_FALSE(logLines(c_.home, "Scheduler Stalled").empty());
    const double since = mono();
    EXPECT_TRUE(eventually([&] { return c_.ReportedSince(since); }, 240)) << "no report after the stall";
  }

  // A collector outage: reports resume and the worker's memory comes back
  // to its pre-outage level.
  double outageFrom = 0, outageTo = 0;  // since t0: the outage and the 180 s after it
  // The worker of the outage and the memory it must stay under once the bound
  // has passed, to the end of the run.
  pid_t outageWorker = -1;
  long outageLimit = 0;
  {
    const pid_t worker = c_.Worker();
    // Long form: a warmed-up worker (past probe load and grace, as for
    // memory per hour); a young one sits well below its plateau.
    if (longForm) sleepUntil(std::max(mono(), readStat(worker).startSec - bootNow() + mono() + 240));
    long before = rssKb(worker);
    const size_t connects = c_.collector.sink.Connects();
    const double outage = longForm ? gOutageSeconds : 30;
    // The worker's CPU a minute at a time (the verdict's check period), before
    // and during the outage, with the busiest threads: what it spends while
    // its collector is away.
    // With perf next to the test (MORVIA_VM_FILES=/usr/bin/perf), each
    // window also prints where the worker's CPU went.
    const bool perf = access("perf", X_OK) == 0;
    auto cpuWindow = [&](const char* when, double seconds, std::vector<long>* readings = nullptr) {
      if (perf && seconds > 10)
        Sh("(./perf record -q -e cpu-clock -F 250 -p " + std::to_string(worker) +
           " -o /tmp/perf.data -- sleep " + std::to_string(static_cast<int>(seconds) - 5) +
           " >/dev/null 2>&1 &)");
      const auto threads = threadTicks(worker);
      const ProcStat a = readStat(worker);
      const double from = mono();
      long top = rssKb(worker);
      while (mono() - from < seconds && readStat(worker).ok) {
        const long now = rssKb(worker);
        top = std::max(top, now);
        if (readings && now > 0) readings->push_back(now);
        std::this_thread::sleep_for(1s);
      }
      const double took = mono() - from;
      const ProcStat b = readStat(worker);
      if (!b.ok) {
        std::this_thread::sleep_for(1s);  // the worker is gone: no busy loop
        return top;
      }
      if (b.ok)
        figure("defaults: %s: worker %d cpu %.1f%% over %.0f s, rss %ld KiB; busiest threads %s", when, worker,
               100.0 * static_cast<double>(b.cpuTicks - a.cpuTicks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                   took,
               took, top, busiestThreads(worker, threads, threadTicks(worker), took).c_str());
      if (perf && seconds > 10) {
        std::this_thread::sleep_for(2s);
        std::printf("---- perf: %s\n", when);
        std::fflush(stdout);
        Sh("./perf report -i /tmp/perf.data --stdio --no-children --sort dso,sym --percent-limit 1.5 2>/dev/null"
           " | grep -v '^#' | grep -v '^$' | head -30");
      }
      return top;
    };
    // The RSS swings with each minute's harvest (up) and trim (down): the
    // long form compares the highest reading of a whole minute before the
    // outage with that of the last whole minute of the bound after it, each
    // holding one harvest and one trim.
    std::vector<long> beforeMinute;
    if (longForm) {
      EXPECT_EQ(c_.Worker(), worker) << "the worker was replaced before the outage";
      before = cpuWindow("before the outage", 60, &beforeMinute);
    }
    c_.collector.Stop();
    const double down = mono();
    long peak = before;
    while (mono() - down < outage) peak = std::max(peak, cpuWindow("outage", std::min(60.0, outage - (mono() - down))));
    ASSERT_TRUE(c_.collector.Start(c_.collector.Port())) << c_.collector.LastError();
    const double up = mono();
    outageFrom = down - t0, outageTo = up + 180 - t0;
    EXPECT_TRUE(eventually([&] { return c_.collector.sink.Connects() > connects; }, 120))
        << "the agent never reconnected";
    EXPECT_TRUE(eventually([&] { return c_.ReportedSince(up); }, 180)) << "reports did not resume";
    const double resumed = mono() - up;
    const long first = rssKb(worker);
    // The queued records are sent and freed once the collector is back; the
    // memory goes back at the latest with the next harvest (once a minute):
    // within 180 s of the restart.
    const long margin = longForm ? before / 10 : std::max(before / 10, 4L * 1024);
    long after = first;
    if (longForm) {
      // A first report later than 120 s leaves no whole minute inside the
      // bound: the minute then starts at that report (printed).
      std::vector<long> afterMinute;
      sleepUntil(std::max(mono(), up + 120));
      const double from = mono() - up;
      after = cpuWindow("after the outage", 60, &afterMinute);
      auto spread = [](std::vector<long> v) {
        if (v.empty()) return std::string("no readings");
        std::sort(v.begin(), v.end());
        return std::to_string(v.size()) + " readings " + std::to_string(v.front()) + "-" + std::to_string(v.back()) +
               " KiB, median " + std::to_string(v[v.size() / 2]) + " KiB";
      };
      figure("defaults: worker RSS over the minute before the outage: %s; over %.0f-%.0f s after the restart: %s",
             spread(beforeMinute).c_str(), from, mono() - up, spread(afterMinute).c_str());
    } else {
      eventually(
          [&] {
            after = rssKb(worker);
            return after <= before + margin;
          },
          std::max(0.0, 180 - (mono() - up)));
    }
    figure(
        "defaults: collector down %.0f s; worker RSS %ld KiB before, at most %ld KiB during, %ld KiB at the first "
        "report after it (%.1f s after the restart), %ld KiB %.0f s after the restart (bound %ld KiB)",
        outage, before, peak, first, resumed, after, mono() - up, before + margin);
    EXPECT_EQ(c_.Worker(), worker) << "the worker was replaced during the outage";
    EXPECT_LE(after, before + margin) << "worker RSS did not come back within 180 s after the outage";
    outageWorker = worker, outageLimit = before + margin;
  }

  if (longForm) sleepUntil(t0 + gMinutes * 60.0);
  sampler.Stop();
  const auto samples = sampler.Samples();
  if (!samples.empty()) {
    // Memory per hour of the last worker after its warm-up (probe load and
    // grace, its first 4 minutes), the outage and its 180 s afterwards left
    // out: what it holds at a steady load, not what a queue holds for a while.
    // The line goes through the lowest of each four samples (two minutes in
    // the long form): a state 3.5 MB higher comes back every two minutes and
    // can last over two samples in a row, and would otherwise steer it.
    const pid_t last = samples.back().pid;
    std::vector<Sample> steady, floors;
    for (const auto& x : samples)
      if (x.pid == last && x.rss > 0 && x.age >= (longForm ? 240 : 0) &&
          (x.t < outageFrom || x.t >= outageTo))
        steady.push_back(x);
    for (size_t i = 0; i + 3 < steady.size(); i += 4)
      floors.push_back(*std::min_element(steady.begin() + static_cast<long>(i),
                                         steady.begin() + static_cast<long>(i + 4),
                                         [](const Sample& a, const Sample& b) { return a.rss < b.rss; }));
    auto range = [](const std::vector<Sample>& v) {
      long lo = 0, hi = 0;
      for (const auto& x : v) lo = lo ? std::min(lo, x.rss) : x.rss, hi = std::max(hi, x.rss);
      return std::to_string(lo) + "-" + std::to_string(hi);
    };
    figure("defaults: churn %llu sessions (%llu failed) in %.0f s; last worker's RSS after warm-up, outage "
           "left out: %zu samples %s KiB, lowest of each four %s KiB, slope through those %.0f KiB/h",
           static_cast<unsigned long long>(shared_->tcp[0].load()),
           static_cast<unsigned long long>(shared_->tcpFailed.load()), mono() - t0, steady.size(),
           range(steady).c_str(), range(floors).c_str(), rssSlopePerHour(floors));
    // The memory stays within its bound after the outage, not only in the
    // minute the check above looked at.
    if (longForm && outageWorker > 0) {
      long worst = 0;
      double when = 0;
      for (const auto& x : samples)
        if (x.pid == outageWorker && x.t >= outageTo && x.rss > worst) worst = x.rss, when = x.t;
      figure("defaults: worker RSS after the outage's bound to the end: at most %ld KiB (%.0f s; bound %ld KiB)",
             worst, when, outageLimit);
      EXPECT_LE(worst, outageLimit) << "worker RSS did not stay within its bound after the outage";
    }
    // First against last steady minutes after the outage: the drift that a
    // line's slope may hide or exaggerate.
    std::vector<Sample> later;
    for (const auto& x : floors)
      if (x.t >= outageTo) later.push_back(x);
    if (later.size() >= 6) {
      auto mean = [](auto from, auto to) {
        double sum = 0;
        for (auto i = from; i != to; ++i) sum += static_cast<double>(i->rss);
        return sum / static_cast<double>(to - from);
      };
      const double head = mean(later.begin(), later.begin() + 3), tail = mean(later.end() - 3, later.end());
      figure("defaults: lowest of each four samples after the outage's bound, %zu of them: first three %.0f KiB "
             "(%.0f-%.0f s), last three %.0f KiB (%.0f-%.0f s): %+.0f KiB, %+.0f KiB/h",
             later.size(), head, later[0].t, later[2].t, tail, later[later.size() - 3].t, later.back().t,
             tail - head, 3600.0 * (tail - head) / (later[later.size() - 2].t - later[1].t));
    }
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto share = [&](const Sample& from, const Sample& to) {
      return 100.0 * static_cast<double>(to.cpuTicks - from.cpuTicks) / hz / (to.t - from.t);
    };
    for (size_t i = 1; i < samples.size(); ++i) {
      if (samples[i].pid != samples[i - 1].pid) continue;
      if (longForm || i + 1 == samples.size())
        figure("  %6.0f s worker %d rss %ld KiB (anon %ld; heap in use %ld, free %ld, cached %ld) cpu %.1f%% "
               "(emulation %.1f times slower)",
               samples[i].t, samples[i].pid, samples[i].rss, samples[i].anon, samples[i].heapInUse,
               samples[i].heapFree, samples[i].heapCached, share(samples[i - 1], samples[i]), samples[i].slower);
    }
    // The worker's CPU a minute at a time divided by the emulation factor
    // measured in that minute: its share in the host's terms, against the
    // shipped 5%. The probe load and the grace period (each worker's first
    // 4 minutes) are left out, as the verdict leaves them out.
    std::vector<double> host;
    for (size_t i = 0; i < samples.size(); ++i)
      for (size_t j = i + 1; j < samples.size() && samples[j].pid == samples[i].pid; ++j)
        if (samples[j].t - samples[i].t >= 59) {
          if (samples[i].age >= 240 && samples[j].slower > 0)
            host.push_back(share(samples[i], samples[j]) / samples[j].slower);
          break;
        }
    if (!host.empty()) {
      std::sort(host.begin(), host.end());
      figure(
          "defaults: worker CPU per minute in the host's terms (guest CPU / the factor measured then), %zu "
          "one-minute windows past the grace: median %.2f%%, at most %.2f%%, %zu over 5%%",
          host.size(), host[host.size() / 2], host.back(),
          static_cast<size_t>(std::count_if(host.begin(), host.end(), [](double x) { return x > 5; })));
    }
  }
  const size_t cpuKills = logLines(c_.home, "CPUOver").size();
  figure("defaults: CPU over-limit checks logged: %zu; workers killed for health problems: %zu", cpuKills,
         logLines(c_.home, "child health problem, child kill").size());

  // Stop signals while the collector is away: the running worker, then the
  // next one while its boot waits for the first connection, then the
  // supervisor; each ends its own part within a second.
  {
    c_.collector.Stop();
    const pid_t worker = c_.Worker();
    ASSERT_GT(worker, 0);
    ASSERT_EQ(kill(worker, SIGTERM), 0);
    const Ending running = watchEnding(worker, 180);
    const pid_t booting = awaitNewWorker(c_, worker);
    ASSERT_GT(booting, 0);
    std::this_thread::sleep_for(3s);  // in its boot, dialling a collector that is not there
    ASSERT_TRUE(readStat(booting).ok);
    ASSERT_EQ(kill(booting, SIGTERM), 0);
    const Ending blocked = watchEnding(booting, 180);
    const pid_t sup = c_.supervisor;
    const double t = mono();
    ASSERT_EQ(kill(sup, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(sup, &status, 0), sup);
    const double supervisor = mono() - t;
    c_.supervisor = -1;
    figure("defaults: SIGTERM in an outage: the running worker began its exit after %.2f s (gone after %.2f s), "
           "a worker blocked in its first connect after %.2f s (gone after %.2f s), the supervisor ended in "
           "%.2f s",
           running.exiting, running.gone, blocked.exiting, blocked.gone, supervisor);
    // The worker's own part is timed; the kernel's release of its probes
    // after that (gone) is printed.
    EXPECT_GE(running.exiting, 0);
    EXPECT_LE(running.exiting, 1.0);
    EXPECT_GE(blocked.exiting, 0);
    EXPECT_LE(blocked.exiting, 1.0);
    EXPECT_GE(running.gone, 0);
    EXPECT_GE(blocked.gone, 0);
    EXPECT_LE(supervisor, 1.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  shared_->stopTcp = 1;
  figure("defaults: whole run %.0f s", mono() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "calibrate") {
    const Calibration c = emulationCalibration();
    std::printf("%.0f\n%s\n", c.total, c.text.c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gMinutes = std::atoi(argv[1]);
  if (const char* m = std::getenv("SOAK_MINUTES"); m && gMinutes == 0) gMinutes = std::atoi(m);
  if (argc > 2 && std::atoi(argv[2]) > 0) gOutageSeconds = std::atoi(argv[2]);
  if (argc > 3) gStall = std::string(argv[3]) != "nostall";
  if (argc > 4) gHostCalibrationMs = std::atof(argv[4]);
  return RUN_ALL_TESTS();
}
