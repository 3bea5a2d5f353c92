/*
 * Folds the flat list from getifaddrs, where an interface appears once per address, into one
 * record per interface name. Interfaces finds or creates the record for each list entry, then
 * appends IPv4 and IPv6 addresses with the length that prefixLen derives from the netmask.
 */
#include "util/procinfo/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <bit>
#include <memory>

namespace morvia::procinfo {

using result::Error;
using result::Result;

namespace {

int prefixLen(const sockaddr* mask, int family) {
  if (!mask) return family == AF_INET ? 32 : 128;
  const auto* b = family == AF_INET
                      ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                      : reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int n = family == AF_INET ? 4 : 16, bits = 0;
  for (int i = 0; i < n; ++i) bits += std::popcount(static_cast<unsigned>(b[i]));
  return bits;
}

}  // namespace

Result<std::vector<InterfaceStat>> Interfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Error::FromErrno("getifaddrs");
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  std::vector<InterfaceStat> out;
  // The returned reference points into `out` and holds only until the next push_back, so it is
  // fetched anew for each list entry.
  auto entry = [&](const char* name) -> InterfaceStat& {
    for (auto& i : out)
      if (i.Name == name) return i;
    out.push_back(InterfaceStat{name, {}});
    return out.back();
  };
  for (ifaddrs* a = raw; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    // The record is created before the address is examined, so an interface without IP addresses
    // still appears, with an empty list.
    InterfaceStat& st = entry(a->ifa_name);
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    if (!::inet_ntop(family, src, text, sizeof text)) continue;
    st.Addrs.push_back(std::string(text) + "/" + std::to_string(prefixLen(a->ifa_netmask, family)));
  }
  return out;
}

}  // namespace morvia::procinfo
