/*
 * Runs a Prometheus server as a child process that scrapes one target every second, and lets tests
 * ask it PromQL questions. The constructor writes the configuration and forks without waiting for
 * the server to listen, so early queries yield nothing. Sees covers that gap by repeating Query,
 * which goes through LoopbackGet, a small blocking HTTP client. The destructor ends the child.
 */
#include "support/prometheus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/eventually.h"

namespace morvia::testsupport {
namespace {

std::string urlEncode(const std::string& s) {
  std::string out;
  // The unsigned type keeps bytes above 127 from reaching isalnum as negative values. Other
  // characters become a percent sign and two hex digits, so up{a} turns into up%7Ba%7D.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

HttpAnswer LoopbackGet(int port, const std::string& target) {
  HttpAnswer out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // HTTP/1.0 without keep-alive has the server close the connection after the answer, which is how
  // the read loop finds the end.
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole answer. After a timeout, whatever has
    // arrived is still parsed below.
    while (::poll(&p, 1, 10000) == 1) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto head = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.", 0) != 0 || head == std::string::npos) return out;
  // The status code starts at offset 9, just after "HTTP/1.1 ". The two checks above guarantee at
  // least 11 bytes, so the offset is in range.
  out.status = std::atoi(in.c_str() + 9);
  out.body = in.substr(head + 4);
  return out;
}

PrometheusServer::PrometheusServer(const std::string& binary, const std::string& dir, int port,
                                   const std::string& target)
    : dir_(dir), port_(port) {
  std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                         << "scrape_configs:\n  - job_name: morvia\n    static_configs:\n"
                                         << "      - targets: ['" << target << "']\n";
  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string log = dir + "/prometheus.log";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
    const std::string config = "--config.file=" + dir + "/prometheus.yml";
    const std::string data = "--storage.tsdb.path=" + dir + "/data";
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    ::execlp(binary.c_str(), "prometheus", config.c_str(), data.c_str(), listen.c_str(), "--log.level=warn",
             static_cast<char*>(nullptr));
    // Reached only when exec fails; leaving this way skips the exit handlers and stream flushing
    // inherited from the test process.
    std::_Exit(127);
  }
}

PrometheusServer::~PrometheusServer() {
  // Also covers a failed fork: kill with -1 would signal every process the user may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<double> PrometheusServer::Query(const std::string& promql) const {
  const HttpAnswer a = LoopbackGet(port_, "/api/v1/query?query=" + urlEncode(promql));
  if (a.status != 200) return std::nullopt;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (j.is_discarded() || j["status"] != "success") return std::nullopt;
  const auto& result = j["data"]["result"];
  // Exactly one series is required, so an empty result or several matches give nullopt. A bare
  // scalar does too, as its result is a two-element array of time and value.
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  // Each sample is a pair of timestamp and value, the value being a string; stod also accepts NaN
  // and +Inf.
  return std::stod(result[0]["value"][1].get<std::string>());
}

// last, if given, is overwritten on each poll, so after a failure it holds the final reading, or
// nullopt if that query gave none. want is called only with a real value.
bool PrometheusServer::Sees(const std::string& promql, const std::function<bool(double)>& want,
                            std::chrono::seconds limit, std::optional<double>* last) const {
  return Eventually(
      [&] {
        auto v = Query(promql);
        if (last) *last = v;
        return v && want(*v);
      },
      limit, std::chrono::milliseconds(250));
}

std::string PrometheusServer::Log() const {
  std::ifstream f(dir_ + "/prometheus.log");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace morvia::testsupport
