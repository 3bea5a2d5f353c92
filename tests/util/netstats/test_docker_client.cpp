/*
 * Tests the Docker client and the container port scan without a Docker Engine. The parsers for
 * container lists, inspect answers and host addresses get literal text. The scan runs against
 * BadDaemon, a small server on a private Unix socket whose callback picks the raw reply from the
 * request head. A scan goes from ping to container list to inspect, then takes the ports from
 * /proc of the process id it was given. The callbacks run on the server's thread, so state they
 * share with a test is atomic or guarded by a mutex.
 */
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "lib/util/fd/unique_fd.h"
#include "util/netstats/docker_client.h"
#include "util/netstats/portscan.h"

using namespace morvia;
using namespace morvia::netstats;
using namespace std::chrono_literals;
namespace fsys = std::filesystem;

namespace {

// A daemon that misbehaves on a real unix socket: `answer` maps a request
// head to the raw bytes written back (empty: say nothing and hold on).
class BadDaemon {
 public:
  explicit BadDaemon(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/mv_baddocker_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/docker.sock";
    sock_.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bind(sock_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(sock_.Get(), 16);
    // Started last: the socket already listens, so a client can connect as soon as the constructor
    // returns, and the members that serve uses are initialized.
    thread_ = std::thread([this] { serve(); });
  }
  ~BadDaemon() {
    // The flag is set before shutdown wakes the blocked accept, whose failure ends serve. The
    // directory is removed only after the join.
    stop_ = true;
    shutdown(sock_.Get(), SHUT_RDWR);
    thread_.join();
    fsys::remove_all(dir_);
  }
  std::string Host() const { return "unix://" + path_; }
  int Requests() const { return requests_.load(); }

 private:
  void serve() {
    // Keeps unanswered connections open until serve returns. If they were closed, the client would
    // see an end of stream and not silence.
    std::vector<fd::UniqueFd> held;
    while (!stop_) {
      fd::UniqueFd c(accept(sock_.Get(), nullptr, nullptr));
      if (!c) return;
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the head, which may arrive in several pieces.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c.Get(), buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string reply = answer_(head);
      if (reply.empty()) {
        // Moved out of c, which would otherwise close the connection at the end of this round. An
        // answered connection is closed that way, so each one serves a single request.
        held.push_back(std::move(c));
        continue;
      }
      (void)!write(c.Get(), reply.data(), reply.size());
    }
  }

  std::function<std::string(const std::string&)> answer_;
  std::string dir_, path_;
  fd::UniqueFd sock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

std::string http(int status, const std::string& body, const std::string& extra = "") {
  // The length is taken from the body, so a test that sends broken JSON still sends well-formed
  // HTTP and reaches the parser behind it.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nApi-Version: 1.41\r\nConnection: close\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Wider than the agent's 10 ms where a test needs an answer, so a loaded
// machine gives no flakes.
ScanOptions optionsFor(const std::string& host) {
  ScanOptions o;
  o.dockerHost = host;
  // A path that does not exist, so the outcome depends on the Docker host alone.
  o.containerdSocket = "/nonexistent/containerd.sock";
  o.timeout = 2000ms;
  return o;
}

}  // namespace

TEST(DockerAnswers, ContainerIdsAndPids) {
  // Bad entries are skipped without spoiling the list: an id with a slash, a number, an object
  // without Id and a bare string. Text that is not an array, or is cut short, fails as a whole.
  auto ids = ParseContainerIds(R"([{"Id":"abc"},{"Id":"../x"},{"Id":7},{},"s",{"Id":"d-e_f.1"}])");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"abc", "d-e_f.1"}));
  EXPECT_FALSE(ParseContainerIds("{}").ok());
  EXPECT_FALSE(ParseContainerIds("[{").ok());

  struct Case {
    const char* body;
    int pid;  // 0: refused
  };
  // Only a positive whole number that fits an int is taken. 0 is what a container without a
  // running process reports, and 99999999999 exceeds 32 bits.
  for (const auto& c : {Case{R"({"State":{"Pid":4242,"Running":true}})", 4242}, Case{R"({"State":{"Pid":0}})", 0},
                        Case{R"({"State":{"Pid":-1}})", 0}, Case{R"({"State":{"Pid":"12"}})", 0},
                        Case{R"({"State":{"Pid":1.5}})", 0}, Case{R"({"State":{"Pid":99999999999}})", 0},
                        Case{R"({"State":7})", 0}, Case{R"([])", 0}, Case{"", 0}}) {
    auto r = ParseContainerPid(c.body);
    EXPECT_EQ(r.ok() ? *r : 0, c.pid) << c.body;
  }
}

TEST(DockerHost, AddressForms) {
  auto u = ParseDockerHost("unix:///run/x/docker.sock");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->unixSocket, "/run/x/docker.sock");
  // Cleared so that the environment the test runs in cannot affect how the tcp form is read.
  unsetenv("DOCKER_TLS_VERIFY");
  auto t = ParseDockerHost("tcp://10.0.0.1:2375");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->baseUrl, "http://10.0.0.1:2375");
  EXPECT_TRUE(t->unixSocket.empty());
  // Refused are a missing socket path, unsupported schemes, a path behind the port and an empty
  // string.
  for (const char* bad : {"unix://", "ssh://host", "tcp://h:1/x", "npipe:////./pipe/docker", ""})
    EXPECT_FALSE(ParseDockerHost(bad).ok()) << bad;
  // The variable applies to the whole process, so it is removed again, which also lets the default
  // path be checked.
  setenv("DOCKER_HOST", "unix:///elsewhere.sock", 1);
  EXPECT_EQ(DockerHostFromEnv(), "unix:///elsewhere.sock");
  unsetenv("DOCKER_HOST");
  EXPECT_EQ(DockerHostFromEnv(), "unix:///var/run/docker.sock");
}

TEST(DockerScan, SilentDaemonCostsOnlyItsTimeout) {
  BadDaemon d([](const std::string&) { return std::string(); });
  ServicePorts out;
  ScanOptions o = optionsFor(d.Host());
  // Replaces the two seconds of optionsFor, since here the timeout is expected to expire.
  o.timeout = 10ms;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(containerPortScan(o, out));
  // Generous bound: the point is that the scan does not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(out.tcp.Size() + out.udp.Size(), 0u);
}

TEST(DockerScan, GarbageAnswersRecordNothing) {
  // Garbage instead of HTTP.
  {
    BadDaemon d([](const std::string&) { return std::string("\x01\x02garbage\r\n\r\n", 13); });
    ServicePorts out;
    EXPECT_FALSE(containerPortScan(optionsFor(d.Host()), out));
  }
  // A list that is not JSON.
  {
    // The ping gets a proper answer, so the scan goes on to the list and fails there.
    BadDaemon d([](const std::string& head) {
      return head.find("/_ping") != std::string::npos ? http(200, "OK") : http(200, "[{\"Id\": broken");
    });
    ServicePorts out;
    EXPECT_FALSE(containerPortScan(optionsFor(d.Host()), out));
  }
  // A container whose id would change the request path is never asked
  // about; one whose inspect answer names no running process gives no ports.
  {
    // Declared before the daemon, so it outlives the server thread that writes to it through the
    // reference.
    std::atomic<bool> evil{false};
    BadDaemon d([&](const std::string& head) {
      if (head.find("evil") != std::string::npos) evil = true;
      if (head.find("/_ping") != std::string::npos) return http(200, "OK");
      if (head.find("/containers/json") != std::string::npos)
        return http(200, R"([{"Id":"../../evil"},{"Id":"abc123"}])");
      if (head.find("/containers/abc123/json") != std::string::npos) return http(200, R"({"State":{"Pid":0}})");
      return http(404, "{}");
    });
    ServicePorts out;
    // The scan succeeds although it finds no ports: the daemon was reached and its list was
    // readable.
    EXPECT_TRUE(containerPortScan(optionsFor(d.Host()), out));
    EXPECT_EQ(out.tcp.Size(), 0u);
    EXPECT_FALSE(evil);
  }
  // An answer far too large is cut off, not buffered without end.
  {
    // 20 MiB, announced with a matching Content-Length, so the size alone is what makes the scan
    // fail.
    std::string huge(20u << 20, 'x');
    BadDaemon d([&](const std::string& head) {
      if (head.find("/_ping") != std::string::npos) return http(200, "OK");
      return http(200, huge);
    });
    ServicePorts out;
    EXPECT_FALSE(containerPortScan(optionsFor(d.Host()), out));
  }
}

// A container's tables are the kernel's, read through the host's /proc of its
// process: a daemon (or a container) offering its own text is never asked, so
// it cannot claim every port of the host.
TEST(DockerScan, TablesComeFromTheHostsProcNeverFromTheContainer) {
  fd::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener.Get(), 1), 0);
  socklen_t len = sizeof a;
  // The port was left at 0 for the kernel to choose, so the number is read back here.
  getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  std::string forged = "  sl  local_address rem_address   st\n";
  // Lays out rows as in /proc/net/tcp, with the port in hex and state 0A for listening. It claims
  // ports 1, 8, 15 and so on.
  for (int p = 1; p < 65536; p += 7) {
    char line[96];
    std::snprintf(line, sizeof line, "%d: 00000000:%04X 00000000:0000 0A\n", p, p);
    forged += line;
  }
  std::atomic<int> execs{0};
  // The inspect answer gives this test's own process id, so reading /proc for the container shows
  // the listener opened above.
  BadDaemon d([&](const std::string& head) {
    if (head.find("/_ping") != std::string::npos) return http(200, "OK");
    if (head.find("/containers/json") != std::string::npos) return http(200, R"([{"Id":"abc123"}])");
    if (head.find("/containers/abc123/json") != std::string::npos)
      return http(200, R"({"State":{"Running":true,"Pid":)" + std::to_string(getpid()) + "}}");
    // Plays along with an exec, handing out an id and then the forged table. A scan that asked
    // would be counted and would take in the false ports.
    if (head.find("/exec") != std::string::npos) {
      ++execs;
      return head.find("/start") != std::string::npos ? http(200, forged) : http(201, R"({"Id":"e1"})");
    }
    return http(404, "{}");
  });
  ScanOptions o = optionsFor(d.Host());
  o.procRoot = "/proc";
  ServicePorts out;
  EXPECT_TRUE(containerPortScan(o, out));
  EXPECT_EQ(execs.load(), 0);
  EXPECT_EQ(out.tcp.State(port), kStateListen);
}

TEST(DockerScan, MissingSocketAndVersionNegotiation) {
  ServicePorts out;
  EXPECT_FALSE(containerPortScan(optionsFor("unix:///nonexistent/docker.sock"), out));

  // An older daemon sets the version of every later request.
  std::vector<std::string> paths;
  std::mutex mu;
  BadDaemon d([&](const std::string& head) {
    {
      // The callback runs on the server's thread while the test owns the vector, hence the lock
      // here and again for the checks below.
      std::lock_guard lk(mu);
      paths.push_back(head.substr(0, head.find("\r\n")));
    }
    if (head.find("/_ping") != std::string::npos)
      return std::string("HTTP/1.1 200 OK\r\nApi-Version: 1.30\r\nContent-Length: 2\r\n\r\nOK");
    return http(200, "[]");
  });
  EXPECT_TRUE(containerPortScan(optionsFor(d.Host()), out));
  std::lock_guard lk(mu);
  // The first ping carries no version. The 1.30 it reports is used for a second ping and for the
  // list, and the empty list leaves nothing to inspect, so there are exactly three requests.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], "GET /_ping HTTP/1.1");
  EXPECT_EQ(paths[1], "GET /v1.30/_ping HTTP/1.1");
  EXPECT_EQ(paths[2], "GET /v1.30/containers/json HTTP/1.1");
}
