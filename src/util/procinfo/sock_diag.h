// The kernel's TCP and UDP socket tables through netlink socket diagnostics
// (inet_diag): only the sockets in the asked states, filtered in the kernel,
// without rendering and parsing the text tables under /proc/net.
//
// Netlink answers for the network namespace of the calling process: the
// agent's own, the host's when the agent runs with the host's network (as
// /proc/net/* of any proc root does, since it resolves through "self").
#pragma once

#include <cstdint>
#include <vector>

#include "lib/util/result/result.h"
#include "util/procinfo/connections.h"

namespace morvia::procinfo {

// Kernel TCP state numbers (TCP_ESTABLISHED = 1 ... TCP_CLOSING = 11).
inline constexpr uint32_t StateBit(uint8_t state) { return 1u << state; }
inline constexpr uint32_t kAllStates = 0xFFFu;

// Every socket of one family (AF_INET, AF_INET6) and protocol (IPPROTO_TCP,
// IPPROTO_UDP) whose state is in the mask. An error when the kernel has no
// diagnostics for them (module missing, netlink refused).
result::Result<std::vector<ConnectionStat>> DiagSockets(uint8_t family, uint8_t protocol, uint32_t states);

}  // namespace morvia::procinfo
