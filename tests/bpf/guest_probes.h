// The probes loaded in a guest kernel, the helpers of the guest tests and
// their shared fixture.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpf/loader.h"
#include "bpf/objects.h"

namespace morvia::bpf::guesttest {

inline std::uint32_t ip4(const char* s) {
  in_addr a{};
  inet_pton(AF_INET, s, &a);
  return a.s_addr;
}

inline sockaddr_in sa(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = ip4(ip);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

inline int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline ProcessSessionKey key4(const char* src, int sport, const char* dst, int dport, std::uint32_t pid = getpid()) {
  auto k = Zeroed<ProcessSessionKey>();
  k.fourTuple.saddr = ip4(src);
  k.fourTuple.daddr = ip4(dst);
  k.fourTuple.sport = static_cast<std::uint16_t>(sport);
  k.fourTuple.dport = static_cast<std::uint16_t>(dport);
  k.fourTuple.ipv = MV_IPV4_MARKER;
  k.pid = pid;
  return k;
}

inline bindCheckKey bkey(int port, int proto) {
  auto k = Zeroed<bindCheckKey>();
  k.port = static_cast<std::uint16_t>(port);
  k.protocol = static_cast<std::uint16_t>(proto);
  return k;
}

inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// The binary run as a short-lived client (argv[1]) instead of the tests.
inline constexpr const char* kShortClientArg = "--mv-short-client";
int RunShortClient(int argc, char** argv);

// A loopback TCP exchange: a listener, a client that sends `bytes` and reads
// them back. Returns the client's local port; sockets stay open until close.
struct TcpPair {
  int lfd = -1, cfd = -1, afd = -1;
  int serverPort = 0, clientPort = 0;
  TcpPair(const char* listenIp, int listenPort, const char* connectIp, int connectPort, std::size_t bytes) {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = sa(listenIp, listenPort);
    EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(lfd, 8), 0);
    serverPort = localPort(lfd);
    cfd = socket(AF_INET, SOCK_STREAM, 0);
    auto c = sa(connectIp, connectPort ? connectPort : serverPort);
    int rc = connect(cfd, reinterpret_cast<sockaddr*>(&c), sizeof c);
    EXPECT_EQ(rc, 0) << strerror(errno);
    if (rc != 0) return;
    clientPort = localPort(cfd);
    afd = accept(lfd, nullptr, nullptr);
    EXPECT_GE(afd, 0);
    std::vector<char> buf(bytes, 'x');
    EXPECT_EQ(send(cfd, buf.data(), buf.size(), 0), static_cast<ssize_t>(bytes));
    std::size_t got = 0;
    while (got < bytes) {
      ssize_t n = recv(afd, buf.data(), buf.size() - got, 0);
      if (n <= 0) break;
      got += n;
    }
    EXPECT_EQ(send(afd, buf.data(), 100, 0), 100);
    EXPECT_EQ(recv(cfd, buf.data(), 100, MSG_WAITALL), 100);
  }
  void close() {
    for (int* fd : {&cfd, &afd, &lfd})
      if (*fd >= 0) ::close(*fd), *fd = -1;
  }
  ~TcpPair() { close(); }
};

inline std::vector<std::string> logs;

// Connections of the storm test (--mv-storm=N for a longer one).
inline int stormConns = 600;
// Threads spinning beside the storm (--mv-hogs=N): the scheduler then
// preempts the storm's tasks, also inside probe programs.
inline int stormHogs = 0;

// The flavour of the current round of tests.
inline std::vector<AttachFlavour> flavours;
inline AttachFlavour flavour = AttachFlavour::kKprobe;
inline const char* flavourName(AttachFlavour f) { return f == AttachFlavour::kKprobe ? "kprobe" : "auto"; }

inline bool logged(const std::string& prefix) {
  for (auto& l : logs)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// Loading is slow under emulation: one load serves every test of a suite.
inline LoadedProbes loadProbes(LoaderOptions o = {}) {
  rlimit r{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_MEMLOCK, &r);
  o.bpfLogType = 1;
  o.bpfLogLevel = 3;
  o.flavour = flavour;
  auto res = loadBPF(o, [](std::string_view id, std::string_view text) {
    logs.push_back(std::string(id) + ": " + std::string(text));
  });
  if (!res) {
    ADD_FAILURE() << res.error().message;
    return {};
  }
  return std::move(*res);
}

class Guest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = loadProbes(); }
  static void TearDownTestSuite() { (void)shared.Close(); }
  void SetUp() override { ASSERT_TRUE(shared.objects) << "probes did not load"; }
  void TearDown() override {
    for (auto& l : logs) std::printf("  log %s\n", l.c_str());
    logs.clear();
  }
  static Map map(const char* name) { return shared.objects->GetMap(name); }
  static inline LoadedProbes shared;
  // Dumps the kernel log ring, to make failures readable.
  static std::vector<logMessage> ring() {
    std::vector<logMessage> out;
    for (auto& [k, v] : map("logMap").Entries<std::uint32_t, logMessage>())
      if (v.func[0]) out.push_back(v);
    return out;
  }
  static void dumpRing() {
    for (auto& m : ring())
      std::printf("  ring %d %s:%u %s %s\n", m.level, m.func, m.line, m.message, m.arg);
  }
};


}  // namespace morvia::bpf::guesttest
