#include "util/netstats/netstats.h"

#include <cstdio>
#include <cstdlib>

#include "util/procinfo/connections.h"
#include "util/procinfo/interfaces.h"

namespace morvia::netstats {

using result::Error;
using result::Result;
using result::Status;

Result<NetstatsInfo> NewNetstatsInfo(const procinfo::ProcFs& fs, SnapshotFailure* failure) {
  NetstatsInfo info;
  auto fail = [&](SnapshotFailure f, Error e) {
    if (failure) *failure = f;
    return e;
  };
  // Owners are not needed here, so the processes' open files are not walked.
  auto tcp = procinfo::Connections(fs, "tcp", false);
  if (!tcp) return fail(SnapshotFailure::kConnections, tcp.error());
  for (const auto& c : *tcp) {
    if (c.Status == "ESTABLISHED" || c.Status == "CLOSE_WAIT" || c.Status == "LISTEN") info.localIPList.insert(c.Laddr.IP);
  }
  auto udp = procinfo::Connections(fs, "udp", false);
  if (!udp) return fail(SnapshotFailure::kConnections, udp.error());
  for (const auto& c : *udp) info.localIPList.insert(c.Laddr.IP);

  auto ifs = procinfo::Interfaces();
  if (!ifs) return fail(SnapshotFailure::kInterfaces, ifs.error());
  for (const auto& i : *ifs) {
    for (const auto& a : i.Addrs) info.localIPList.insert(a.substr(0, a.find('/')));
  }
  return info;
}

Result<Netstats> Netstats::Create(procinfo::ProcFs fs) {
  Netstats n(std::move(fs));
  SnapshotFailure why{};
  auto info = NewNetstatsInfo(n.fs_, &why);
  if (info) {
    n.netstatsInfo[0] = std::move(*info);
  } else if (why == SnapshotFailure::kConnections) {
    return info.error();
  } else {
    std::printf("%s\n", info.error().message.c_str());
  }
  return n;
}

Status Netstats::Reload() {
  SnapshotFailure why{};
  auto info = NewNetstatsInfo(fs_, &why);
  if (!info) {
    if (why == SnapshotFailure::kConnections) return info.error();
    std::printf("%s\n", info.error().message.c_str());
    std::fflush(stdout);
    return {};
  }
  int next = index ^ 1;
  netstatsInfo[next] = std::move(*info);
  index = next;
  return {};
}

void Netstats::ReloadNetstats() {
  if (auto st = Reload(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message.c_str());
    std::exit(1);
  }
}

bool Netstats::IsLocalIP(std::string_view ip) const {
  const auto& set = netstatsInfo[index].localIPList;
  return set.find(ip) != set.end();
}

Netstats NewNetstats() {
  auto n = Netstats::Create(procinfo::ProcFs::FromEnv());
  if (!n) {
    std::fprintf(stderr, "%s\n", n.error().message.c_str());
    std::exit(1);
  }
  return std::move(*n);
}

}  // namespace morvia::netstats
