// A thin HTTP(S) client on libcurl for the agent's own API clients (the
// Kubernetes API server, EC2 and the instance metadata service). No
// redirects are followed, and nothing of a request (headers may carry
// credentials) is ever logged or put into an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/util/result/result.h"

namespace morvia::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // PEM bundle the server certificate must chain to; empty uses the system
  // trust store. The peer and host name are always verified.
  std::string caFile;
  // Bypass proxies from the environment (link-local services).
  bool noProxy = false;
  std::chrono::milliseconds connectTimeout{5000};
  // The whole transfer; zero means no limit (watch streams).
  std::chrono::milliseconds timeout{30000};
  // Bodies beyond this size fail the request instead of growing memory.
  std::size_t maxBody = 256u << 20;
  // Asks for a gzip-compressed answer; the body is handed out decompressed.
  bool acceptGzip = false;
};

struct Response {
  long status = 0;
  std::string body;
};

// Performs the request and collects the body. Any HTTP status is a result;
// an error means the exchange itself failed (connect, TLS, timeout, size).
result::Result<Response> Do(const Request& request);

// Streams a 2xx body to `onData` as it arrives; a non-2xx body is collected
// into the response instead. The transfer ends when the server closes it,
// when `onData` returns false or when `keepGoing` (asked about once a second
// and on every chunk) returns false; the last two end it without an error.
result::Result<Response> Stream(const Request& request, const std::function<bool(std::string_view)>& onData,
                                const std::function<bool()>& keepGoing);

// Percent-encodes a query or form component (RFC 3986 unreserved kept).
std::string UrlEncode(std::string_view text);

}  // namespace morvia::http
