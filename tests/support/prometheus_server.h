// A real Prometheus server (Debian's) started by a test: a private data
// directory, a loopback port and one target scraped every second; queried
// through its HTTP API.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace morvia::testsupport {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};

// One GET to 127.0.0.1:port; HTTP/1.0, so no answer comes chunked.
HttpAnswer LoopbackGet(int port, const std::string& target);

class PrometheusServer {
 public:
  // binary: a path, or a name looked up in PATH; target: "host:port".
  PrometheusServer(const std::string& binary, const std::string& dir, int port, const std::string& target);
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // The value of the query's single series, or nothing.
  std::optional<double> Query(const std::string& promql) const;
  // Waits until the query's value satisfies want; the last value seen goes to *last.
  bool Sees(const std::string& promql, const std::function<bool(double)>& want,
            std::chrono::seconds limit = std::chrono::seconds(30),
            std::optional<double>* last = nullptr) const;
  // What the server logged (its warnings).
  std::string Log() const;

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace morvia::testsupport
