/*
 * Gathers the addresses that count as local from the socket tables and the interface list, and
 * answers lookups against the current set. NewNetstatsInfo builds one set, trying netlink per
 * protocol and falling back to the text tables. Create and Reload both call it and use the
 * reported failure kind to choose between returning an error and printing it.
 */
#include "util/netstats/netstats.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <optional>

#include "util/procinfo/connections.h"
#include "util/procinfo/interfaces.h"
#include "util/procinfo/sock_diag.h"

namespace morvia::netstats {

using result::Error;
using result::Result;
using result::Status;

namespace {

// These bits select the same three states that countsAsLocal names, so the two must change
// together.
constexpr uint32_t kLocalTcpStates = procinfo::StateBit(1) | procinfo::StateBit(8) | procinfo::StateBit(10);

bool countsAsLocal(const procinfo::ConnectionStat& c) {
  return c.Type != SOCK_STREAM || c.Status == "ESTABLISHED" || c.Status == "CLOSE_WAIT" || c.Status == "LISTEN";
}

// Both families of one protocol through netlink; nullopt when the kernel
// cannot answer for it.
std::optional<std::vector<procinfo::ConnectionStat>> diagBoth(uint8_t protocol, uint32_t states) {
  std::vector<procinfo::ConnectionStat> all;
  for (uint8_t family : {AF_INET, AF_INET6}) {
    auto rows = procinfo::DiagSockets(family, protocol, states);
    // One failed family discards the other's rows as well, so the caller falls back for the whole
    // protocol.
    if (!rows) return std::nullopt;
    all.insert(all.end(), std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
  }
  return all;
}

Status addInterfaces(NetstatsInfo& info) {
  auto ifs = procinfo::Interfaces();
  if (!ifs) return ifs.error();
  for (const auto& i : *ifs) {
    for (const auto& a : i.Addrs) info.localIPList.insert(a.substr(0, a.find('/')));
  }
  return {};
}

}  // namespace

Result<NetstatsInfo> NewNetstatsInfo(const procinfo::ProcFs& fs, SnapshotFailure* failure, SocketSource source) {
  NetstatsInfo info;
  // The failure kind is written only on this path, so callers read it only when the result holds
  // an error.
  auto fail = [&](SnapshotFailure f, Error e) {
    if (failure) *failure = f;
    return e;
  };
  for (std::string_view kind : {"tcp", "udp"}) {
    const bool tcp = kind == "tcp";
    std::optional<std::vector<procinfo::ConnectionStat>> rows;
    if (source == SocketSource::kNetlink) {
      rows = diagBoth(tcp ? IPPROTO_TCP : IPPROTO_UDP, tcp ? kLocalTcpStates : procinfo::kAllStates);
    }
    if (!rows) {
      // Owners are not needed here, so the processes' open files are not walked.
      auto table = procinfo::Connections(fs, kind, false);
      if (!table) return fail(SnapshotFailure::kConnections, table.error());
      rows = std::move(*table);
    }
    for (const auto& c : *rows) {
      // Netlink rows for TCP arrive already filtered, but the text tables are requested without a
      // state filter, so the test is needed here.
      if (countsAsLocal(c)) info.localIPList.insert(c.Laddr.IP);
    }
  }

  if (auto st = addInterfaces(info); !st) return fail(SnapshotFailure::kInterfaces, st.error());
  return info;
}

Result<Netstats> Netstats::Create(procinfo::ProcFs fs, SocketSource source) {
  Netstats n(std::move(fs), source);
  SnapshotFailure why{};
  auto info = NewNetstatsInfo(n.fs_, &why, n.source_);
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
  auto info = NewNetstatsInfo(fs_, &why, source_);
  if (!info) {
    if (why == SnapshotFailure::kConnections) return info.error();
    std::printf("%s\n", info.error().message.c_str());
    std::fflush(stdout);
    return {};
  }
  // Flips 0 to 1 and 1 to 0. The index changes only after the slot is filled, and the failure
  // returns above leave both untouched.
  int next = index ^ 1;
  netstatsInfo[next] = std::move(*info);
  index = next;
  return {};
}

bool Netstats::IsLocalIP(std::string_view ip) const {
  const auto& set = netstatsInfo[index].localIPList;
  return set.find(ip) != set.end();
}

Netstats NewNetstats() {
  auto n = Netstats::Create(procinfo::ProcFs::FromEnv());
  if (n) return std::move(*n);
  std::fprintf(stderr, "%s\n", n.error().message.c_str());
  // Starts from an empty snapshot, since Create returned no object to reuse; a later Reload reads
  // the socket tables again.
  Netstats empty(procinfo::ProcFs::FromEnv(), SocketSource::kNetlink);
  (void)addInterfaces(empty.netstatsInfo[0]);
  return empty;
}

}  // namespace morvia::netstats
