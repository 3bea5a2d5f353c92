/*
 * Builds the set of TCP 4-tuples already open by reading the socket tables under a proc root, once
 * per network namespace, and turning each connection into the key format of the kernel records.
 */
#include "bpf/preexisting.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "util/procinfo/proc_fs.h"

namespace morvia::bpf {

void PreexistingSessions::Add(const procinfo::ConnectionStat& c) {
  if (c.Status == "LISTEN" || c.Raddr.Port == 0) return;
  FourTupleKey t;
  // Clears the address fields the other family would use, so they hold no stray bytes in the key.
  std::memset(&t, 0, sizeof t);
  t.sport = static_cast<uint16_t>(c.Laddr.Port);
  t.dport = static_cast<uint16_t>(c.Raddr.Port);
  if (c.Family == AF_INET) {
    if (inet_pton(AF_INET, c.Laddr.IP.c_str(), &t.saddr) != 1 ||
        inet_pton(AF_INET, c.Raddr.IP.c_str(), &t.daddr) != 1)
      return;
    t.ipv = MV_IPV4_MARKER;
  } else {
    if (inet_pton(AF_INET6, c.Laddr.IP.c_str(), t.saddrv6) != 1 ||
        inet_pton(AF_INET6, c.Raddr.IP.c_str(), t.daddrv6) != 1)
      return;
    t.ipv = MV_IPV6_MARKER;
  }
  tuples_.insert(t);
}

PreexistingSessions PreexistingSessions::Scan(const std::string& procRoot) {
  PreexistingSessions out;
  procinfo::ProcFs fs(procRoot);
  auto pids = fs.Pids();
  if (!pids) return out;
  // One process per network namespace: its tables are the namespace's.
  std::set<std::string> seen;
  for (int32_t pid : *pids) {
    char link[128] = {};
    ssize_t n = ::readlink(fs.PidPath(pid, "ns/net").c_str(), link, sizeof link - 1);
    // The link text, such as net:[4026531840], names the namespace. readlink adds no terminator,
    // so the length comes from n. A process that is gone or unreadable, or a namespace already
    // seen, is skipped.
    if (n <= 0 || !seen.insert(std::string(link, static_cast<std::size_t>(n))).second) continue;
    for (auto [name, family] : {std::pair{"net/tcp", AF_INET}, std::pair{"net/tcp6", AF_INET6}}) {
      auto text = procinfo::ReadFile(fs.PidPath(pid, name));
      if (!text) continue;
      for (const auto& c : procinfo::ParseSocketTable(*text, family, SOCK_STREAM)) out.Add(c);
    }
  }
  return out;
}

}  // namespace morvia::bpf
