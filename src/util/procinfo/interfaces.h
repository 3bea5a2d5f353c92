// Network interfaces of the agent's network namespace and their addresses.
#pragma once

#include <string>
#include <vector>

#include "lib/util/result/result.h"

namespace morvia::procinfo {

struct InterfaceStat {
  std::string Name;
  std::vector<std::string> Addrs;  // "10.0.0.5/24", "fe80::1/64"
};

// Every interface, in the order the system lists them, with each IPv4 and
// IPv6 address in prefix notation.
result::Result<std::vector<InterfaceStat>> Interfaces();

}  // namespace morvia::procinfo
