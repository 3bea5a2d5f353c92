// Address texts of the kernel records: dotted IPv4, RFC 5952 IPv6.
#pragma once

#include <cstdint>
#include <string>

namespace morvia::bpf {

// An IPv4 address as the kernel stores it (network-order bytes in a u32).
std::string IPv4Text(uint32_t addr);
// RFC 5952: lowercase, no leading zeros, the longest run of two or more zero
// fields (the first of equal runs) as "::"; IPv4-mapped addresses as dotted IPv4.
std::string IPv6Text(const uint8_t (&addr)[16]);

}  // namespace morvia::bpf
