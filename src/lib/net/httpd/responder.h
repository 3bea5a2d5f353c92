// A minimal HTTP/1.1 responder for the operator endpoints: one thread, GET
// only, bounded request size, connection count and idle time, one request
// per connection. It binds exactly the address it is given.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "lib/util/result/result.h"

namespace morvia::httpd {

struct Request {
  std::string path;  // without the query
};

struct Response {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
};

using Handler = std::function<Response(const Request&)>;

struct Limits {
  std::size_t maxRequestBytes = 8192;  // request line and headers
  int maxConnections = 16;             // more are closed at once
  std::chrono::milliseconds idleTimeout{10000};
};

struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// "host:port" with a numeric IPv4 host, "[v6]:port" or "localhost:port"; no
// name lookup, and no empty host (an operator names the interface).
result::Result<ListenAddress> ParseListenAddress(const std::string& text);

class Responder {
 public:
  static result::Result<std::unique_ptr<Responder>> Start(const std::string& address, Handler handler,
                                                          Limits limits = {});
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The bound address as "host:port" (the port the kernel chose for port 0).
  std::string Address() const;

  struct Impl;

 private:
  explicit Responder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvia::httpd
