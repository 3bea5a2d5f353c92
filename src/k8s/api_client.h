// The Kubernetes API server as the informers see it: authenticated GETs and
// watch streams. The server certificate is verified against the cluster CA
// only; the bearer token is read afresh for every request (it is rotated)
// and never logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "k8s/in_cluster.h"
#include "lib/net/http/http_client.h"
#include "lib/util/result/result.h"

namespace morvia::k8s {

class ApiClient {
 public:
  // Fails when the host is not a plain host and port, or the CA file holds
  // no certificate.
  static result::Result<std::unique_ptr<ApiClient>> Create(const InClusterConfig& config);

  // GET `pathAndQuery`, the body streamed to `onData` when the status is 2xx.
  // `timeout` zero means none; `keepGoing` ends the request early.
  result::Result<http::Response> Get(const std::string& pathAndQuery,
                                     const std::function<bool(std::string_view)>& onData,
                                     const std::function<bool()>& keepGoing,
                                     std::chrono::milliseconds timeout) const;

 private:
  explicit ApiClient(InClusterConfig config) : config_(std::move(config)) {}
  std::string token() const;

  InClusterConfig config_;
  mutable std::mutex tokenMutex_;
  mutable std::string lastToken_;
};

}  // namespace morvia::k8s
