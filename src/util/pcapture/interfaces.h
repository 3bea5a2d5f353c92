// The host's interfaces with their IP addresses as libpcap lists them, and
// the SYN-ACK filter built from them.
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include "lib/util/result/result.h"

namespace morvia::pcapture {

inline constexpr int kSnapLen = 1024;

struct ListedInterface {
  std::string name;
  std::vector<std::string> addresses;  // IPv4 and IPv6 texts, in listing order
};

// libpcap's device list, the pseudo-interface "any" left out.
result::Result<std::vector<ListedInterface>> ListInterfaces();

// The filter terms of one interface: "dst host <address>" per address.
std::vector<std::string> FilterTerms(const std::vector<std::string>& addresses);

// SYN and ACK both set, addressed to one of the terms' addresses.
std::string FilterExpression(const std::vector<std::string>& terms);

// What the capture attaches: FilterExpression, and when there are IPv6
// terms, the same test for IPv6 segments. libpcap's "tcp[...]" reads IPv4
// only, so the first part alone never passes an IPv6 SYN-ACK; the second
// reads the flags behind the fixed 40-byte header.
std::string CaptureFilter(const std::vector<std::string>& terms);

// Compiles `expr` for the Ethernet link type (optimised, netmask unknown)
// into classic BPF instructions.
result::Result<std::vector<sock_filter>> CompileFilter(const std::string& expr, int snaplen);

// "[a b c]": a term list in the log's form.
std::string BracketList(const std::vector<std::string>& items);

}  // namespace morvia::pcapture
