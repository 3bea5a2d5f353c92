/*
 * Asks the kernel over a netlink socket for the sockets of one family and protocol, and turns each
 * reply record into a ConnectionStat. DiagSockets sends one request carrying the state mask, then
 * reads replies until the end marker, with addrOf rendering both ends of each socket. Records
 * gathered before a failure are discarded, so a list is returned only once the marker has arrived.
 * Pid stays 0, since a record names the socket's inode and not its process.
 */
#include "util/procinfo/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/util/fd/unique_fd.h"

namespace morvia::procinfo {

using result::Error;
using result::Result;

namespace {

// The address words are already in network byte order, so inet_ntop takes them as they are; for
// IPv4 it reads only the first. A family it refuses leaves the zeroed buffer, hence an empty
// address.
Addr addrOf(uint8_t family, const __be32* words, __be16 port) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, words, text, sizeof text);
  return Addr{text, ntohs(port)};
}

}  // namespace

Result<std::vector<ConnectionStat>> DiagSockets(uint8_t family, uint8_t protocol, uint32_t states) {
  fd::UniqueFd s(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!s) return Error::FromErrno("netlink sock_diag");
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = family;
  msg.req.sdiag_protocol = protocol;
  msg.req.idiag_states = states;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.Get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Error::FromErrno("netlink sock_diag send");

  const uint32_t type = protocol == IPPROTO_TCP ? SOCK_STREAM : SOCK_DGRAM;
  std::vector<ConnectionStat> out;
  alignas(nlmsghdr) char buf[64 * 1024];
  // A dump can span several datagrams with many messages in each, so running out of messages only
  // leads to the next recv.
  for (;;) {
    ssize_t n = ::recv(s.Get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("netlink sock_diag recv");
    }
    if (n == 0) return Error{"netlink sock_diag: dump ended early"};
    int left = static_cast<int>(n);
// The netlink macros compare the header's unsigned length with the int left.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The kernel sends the errno negated: -2 is reported as 2 (ENOENT). Zero or above carries
        // no errno, so EPROTO is used.
        return Error::FromErrno("netlink sock_diag", e->error < 0 ? -e->error : EPROTO);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      ConnectionStat c;
      c.Family = d->idiag_family;
      c.Type = type;
      c.Laddr = addrOf(d->idiag_family, d->id.idiag_src, d->id.idiag_sport);
      c.Raddr = addrOf(d->idiag_family, d->id.idiag_dst, d->id.idiag_dport);
      c.Status = type == SOCK_STREAM ? std::string(TCPStateText(d->idiag_state)) : std::string("NONE");
      c.Inode = d->idiag_inode;
      out.push_back(std::move(c));
    }
#pragma GCC diagnostic pop
  }
}

}  // namespace morvia::procinfo
