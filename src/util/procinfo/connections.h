// The host's TCP and UDP sockets, from the kernel's socket tables under the
// proc root (net/tcp, net/tcp6, net/udp, net/udp6).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/result/result.h"
#include "util/procinfo/proc_fs.h"

namespace morvia::procinfo {

struct Addr {
  std::string IP;  // dotted or colon notation
  uint32_t Port = 0;
};

struct ConnectionStat {
  uint32_t Family = 0;  // AF_INET or AF_INET6
  uint32_t Type = 0;    // SOCK_STREAM or SOCK_DGRAM
  Addr Laddr;
  Addr Raddr;
  std::string Status;  // "LISTEN", "ESTABLISHED", ...; "NONE" for UDP
  uint64_t Inode = 0;
  int32_t Pid = 0;  // owning process, 0 when unknown or not asked for
};

// Text of a kernel TCP state code ("0A" -> "LISTEN"); empty when unknown.
std::string_view TCPStateText(uint8_t state);

// Parses one table's text; rows that do not parse are skipped, as are
// lines longer than 64 KiB.
std::vector<ConnectionStat> ParseSocketTable(std::string_view text, uint32_t family, uint32_t type);

// Every IPv4 and IPv6 socket of `kind` ("tcp" or "udp"). A missing IPv6
// table (IPv6 turned off) counts as empty; a missing IPv4 table is an error.
// With ownerPids the processes' open files are walked to fill Pid.
result::Result<std::vector<ConnectionStat>> Connections(const ProcFs& fs, std::string_view kind,
                                                        bool ownerPids = true);

}  // namespace morvia::procinfo
