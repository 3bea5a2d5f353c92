// A small Docker Engine API client over libcurl: just what the service port
// scan needs (ping with version negotiation, running containers and the host
// pid of each). It never runs anything inside a container.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/result/result.h"

namespace morvia::netstats {

// Where the daemon listens, as DOCKER_HOST names it.
struct DockerEndpoint {
  std::string unixSocket;  // set for unix://
  std::string baseUrl;     // "http://localhost" or "http(s)://host:port"
  std::string caFile, certFile, keyFile;  // TLS, from DOCKER_CERT_PATH
};

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";

// $DOCKER_HOST, else the default local socket.
std::string DockerHostFromEnv();
// "unix:///path" or "tcp://host:port"; TLS when DOCKER_TLS_VERIFY is set,
// with the files of DOCKER_CERT_PATH (default ~/.docker).
result::Result<DockerEndpoint> ParseDockerHost(std::string_view host);

// Ids of a container list answer; ids that are not plain tokens are left out.
result::Result<std::vector<std::string>> ParseContainerIds(std::string_view body);
// State.Pid of a container inspect answer: the host pid of its main process;
// fails for a container that is not running.
result::Result<int> ParseContainerPid(std::string_view body);
// The value of an "API-Version:" header line; nothing for another line.
std::optional<std::string> ApiVersionHeader(std::string_view line);
// The version to speak: the daemon's when it is a plain version older than
// `ours` (the default "1.24" when it names none), else `ours`.
std::string NegotiatedVersion(std::string_view daemon, std::string ours);

class DockerClient {
 public:
  // `timeout` bounds every request.
  DockerClient(DockerEndpoint ep, std::chrono::milliseconds timeout);
  ~DockerClient();
  DockerClient(const DockerClient&) = delete;
  DockerClient& operator=(const DockerClient&) = delete;

  // Pings the daemon and settles the API version: the daemon's when it is
  // older than ours, unless DOCKER_API_VERSION fixes one.
  result::Status NegotiateAPIVersion();
  result::Status Ping();
  // Ids of the running containers.
  result::Result<std::vector<std::string>> ContainerList();
  // The host pid of a running container's main process.
  result::Result<int> ContainerPid(const std::string& container);

  const std::string& Version() const { return version_; }

 private:
  struct Reply {
    long status = 0;
    std::string body;
    std::string apiVersion;
  };
  result::Result<Reply> request(const char* method, const std::string& path, const std::string* json,
                                std::chrono::milliseconds timeout);

  struct Curl;
  std::unique_ptr<Curl> curl_;
  DockerEndpoint ep_;
  std::chrono::milliseconds timeout_;
  std::string version_;
};

// Connects to a unix socket and closes it again; whether that worked within
// the timeout.
bool ProbeUnixSocket(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace morvia::netstats
