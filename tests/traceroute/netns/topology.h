// Client -- router 1 -- router 2 -- server, in four network namespaces joined
// by veth pairs, IPv4 and IPv6, with a TCP server listening on the server.
#pragma once

#include <memory>
#include <string>

#include "lib/util/fd/unique_fd.h"
#include "util/pcapture/netns.h"

namespace morvia::nettest {

inline constexpr int kServerPort = 8080;
inline constexpr int kClosedPort = 9;

struct Topology {
  // Builds everything; false (with a test failure) when a step fails.
  bool Build();

  std::unique_ptr<NetNs> cli, r1, r2, srv;
  fd::UniqueFd listener;  // in srv, dual-stack, port kServerPort

  // Address of router 1 and router 2 as seen from the client, and the server.
  static std::string R1(bool v6) { return v6 ? "fd01:1::1" : "10.1.1.1"; }
  static std::string R2(bool v6) { return v6 ? "fd01:2::2" : "10.1.2.2"; }
  static std::string Server(bool v6) { return v6 ? "fd01:3::2" : "10.1.3.2"; }
  static std::string Client(bool v6) { return v6 ? "fd01:1::2" : "10.1.1.2"; }

  // Makes router `r` drop the time-exceeded errors it would send back.
  void Silence(NetNs& r);
};

}  // namespace morvia::nettest
