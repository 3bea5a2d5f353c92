/*
 * Builds the test network: four namespaces in a row joined by veth pairs, with addresses and
 * routes for IPv4 and IPv6 and a TCP listener at the far end. Build works in a fixed order, links,
 * addresses, routes, kernel settings, listener, and ends with one connection per family that
 * proves the path. Silence can then be applied to a router to suppress its time-exceeded errors.
 */
#include "traceroute/netns/topology.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace morvia::nettest {

namespace {

// Creates each end directly in its own namespace, so neither has to be moved afterwards. A failure
// is recorded with the command's output and also returned, which lets Build stop at the first
// broken link.
bool link(const NetNs& a, const std::string& an, const NetNs& b, const std::string& bn) {
  std::string out;
  int rc = Sh(
      "ip link add name " + an + " netns " + a.Name() + " type veth peer name " + bn + " netns " + b.Name(),
      &out);
  if (rc != 0) ADD_FAILURE() << "veth " << an << "/" << bn << ": " << out;
  return rc == 0;
}

void addr(const NetNs& ns, const std::string& dev, const std::string& v4, const std::string& v6) {
  ns.Must("ip addr add " + v4 + " dev " + dev);
  // nodad skips duplicate address detection, during which a new IPv6 address is tentative and
  // cannot be used yet.
  ns.Must("ip addr add " + v6 + " dev " + dev + " nodad");
  ns.Must("ip link set " + dev + " up");
}

}  // namespace

bool Topology::Build() {
  cli = std::make_unique<NetNs>("cli");
  r1 = std::make_unique<NetNs>("r1");
  r2 = std::make_unique<NetNs>("r2");
  srv = std::make_unique<NetNs>("srv");
  if (!cli->Ok() || !r1->Ok() || !r2->Ok() || !srv->Ok()) return false;
  if (!link(*cli, "c0", *r1, "r1a") || !link(*r1, "r1b", *r2, "r2a") || !link(*r2, "r2b", *srv, "s0"))
    return false;
  addr(*cli, "c0", "10.1.1.2/24", "fd01:1::2/64");
  addr(*r1, "r1a", "10.1.1.1/24", "fd01:1::1/64");
  addr(*r1, "r1b", "10.1.2.1/24", "fd01:2::1/64");
  addr(*r2, "r2a", "10.1.2.2/24", "fd01:2::2/64");
  addr(*r2, "r2b", "10.1.3.1/24", "fd01:3::1/64");
  addr(*srv, "s0", "10.1.3.2/24", "fd01:3::2/64");
  // Gateways must lie on a connected subnet, so routes come after the addresses are set and the
  // links are up.
  cli->Must("ip route add default via 10.1.1.1");
  cli->Must("ip -6 route add default via fd01:1::1");
  srv->Must("ip route add default via 10.1.3.1");
  srv->Must("ip -6 route add default via fd01:3::1");
  r1->Must("ip route add 10.1.3.0/24 via 10.1.2.2");
  r1->Must("ip -6 route add fd01:3::/64 via fd01:2::2");
  r2->Must("ip route add 10.1.1.0/24 via 10.1.2.1");
  r2->Must("ip -6 route add fd01:1::/64 via fd01:2::1");
  for (NetNs* r : {r1.get(), r2.get()}) {
    r->Must("sysctl -qw net.ipv4.ip_forward=1");
    r->Must("sysctl -qw net.ipv6.conf.all.forwarding=1");
    // Every probe gets its answer: no ICMP rate limit on the routers.
    r->Must("sysctl -qw net.ipv4.icmp_ratelimit=0");
    r->Must("sysctl -qw net.ipv6.icmp.ratelimit=0");
  }
  srv->Must("sysctl -qw net.ipv4.icmp_ratelimit=0");
  srv->Must("sysctl -qw net.ipv6.icmp.ratelimit=0");

  Enter in(*srv);
  if (!in.Ok()) return false;
  // The socket stays in the server namespace for its whole life, even after Build has left it.
  listener.Reset(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int off = 0, on = 1;
  // Lets the IPv6 socket take IPv4 connections too; it has to be set before bind. Nothing here
  // calls accept, as the kernel completes handshakes by itself while the backlog has room.
  setsockopt(listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kServerPort);
  a.sin6_addr = in6addr_any;
  if (bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener.Get(), 128) != 0) {
    ADD_FAILURE() << "server listen failed";
    return false;
  }
  // One connection per family first, so that address resolution does not
  // hold up the first probes.
  Enter client(*cli);
  for (bool v6 : {false, true}) {
    fd::UniqueFd c(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    timeval tv{5, 0};
    // On Linux the send timeout also limits connect, so an unreachable server fails after five
    // seconds.
    setsockopt(c.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(kServerPort);
      inet_pton(AF_INET6, Server(true).c_str(), &s6->sin6_addr);
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(kServerPort);
      inet_pton(AF_INET, Server(false).c_str(), &s4->sin_addr);
      len = sizeof *s4;
    }
    if (connect(c.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      ADD_FAILURE() << "cannot reach the server over " << (v6 ? "IPv6" : "IPv4");
      return false;
    }
  }
  return true;
}

void Topology::Silence(NetNs& r) {
  // The inet family covers IPv4 and IPv6 with one table. The output hook sees packets the router
  // itself generates, so forwarded probes and answers still pass.
  r.Must("nft add table inet silent");
  r.Must("nft 'add chain inet silent out { type filter hook output priority 0 ; }'");
  // Code 0 only (TTL exceeded in transit): kernel answers to probes.
  r.Must("nft add rule inet silent out icmp type time-exceeded icmp code 0 drop");
  r.Must("nft add rule inet silent out icmpv6 type time-exceeded icmpv6 code 0 drop");
}

}  // namespace morvia::nettest
