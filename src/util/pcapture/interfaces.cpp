/*
 * Lists the host's interfaces and builds the kernel filter for each one's addresses. Addresses
 * become text, then "dst host" terms, then one filter expression, which libpcap compiles into
 * instructions a socket can take. The steps pass plain strings, so a colon in a term is what marks
 * it as IPv6.
 */
#include "util/pcapture/interfaces.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>

#include <mutex>

namespace morvia::pcapture {

namespace {

// Returns an empty text for a null address or another family, such as a link-layer address, and
// ListInterfaces leaves those out.
std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN];
  if (sa == nullptr) return "";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) ? buf : "";
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) ? buf : "";
  }
  return "";
}

// Older libpcap kept compiler state in globals; one compile at a time.
std::mutex compileMu;

}  // namespace

result::Result<std::vector<ListedInterface>> ListInterfaces() {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* devs = nullptr;
  if (pcap_findalldevs(&devs, err) != 0) return result::Error{err};
  std::vector<ListedInterface> out;
  for (pcap_if_t* d = devs; d != nullptr; d = d->next) {
    // "any" stands for all interfaces at once and would deliver the other rings' packets again.
    if (d->name == nullptr || std::string_view(d->name) == "any") continue;
    ListedInterface li{d->name, {}};
    for (pcap_addr_t* a = d->addresses; a != nullptr; a = a->next) {
      std::string text = addressText(a->addr);
      if (!text.empty()) li.addresses.push_back(std::move(text));
    }
    // An interface without addresses is returned too, so callers must handle an empty list.
    out.push_back(std::move(li));
  }
  pcap_freealldevs(devs);
  return out;
}

std::vector<std::string> FilterTerms(const std::vector<std::string>& addresses) {
  std::vector<std::string> terms;
  terms.reserve(addresses.size());
  for (const auto& a : addresses) terms.push_back("dst host " + a);
  return terms;
}

std::string FilterExpression(const std::vector<std::string>& terms) {
  // Both flag bits must be set and other flags are ignored. The parentheses keep the "or" between
  // addresses from bypassing the flag test; terms must not be empty.
  std::string expr = "tcp[tcpflags] & (tcp-syn|tcp-ack) == (tcp-syn|tcp-ack) and (";
  for (size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) expr += " or ";
    expr += terms[i];
  }
  expr += ")";
  return expr;
}

std::string CaptureFilter(const std::vector<std::string>& terms) {
  std::vector<std::string> v6;
  for (const auto& t : terms) {
    if (t.find(':') != std::string::npos) v6.push_back(t);
  }
  std::string expr = FilterExpression(terms);
  if (v6.empty()) return expr;
  // libpcap's tcp[...] index works only for IPv4, so IPv6 is matched by raw offsets: byte 6 is the
  // next header, and 53 is 40 + 13, the TCP flags byte, with 0x12 as SYN and ACK. Segments behind
  // extension headers do not match.
  std::string alt = "ip6 and ip6[6] == 6 and ip6[53] & 0x12 == 0x12 and (";
  for (size_t i = 0; i < v6.size(); ++i) {
    if (i > 0) alt += " or ";
    alt += v6[i];
  }
  // The last two parentheses close the address list opened in alt and the group around it.
  return "(" + expr + ") or (" + alt + "))";
}

result::Result<std::vector<sock_filter>> CompileFilter(const std::string& expr, int snaplen) {
  std::lock_guard g(compileMu);
  // Needs no device or privileges; the Ethernet link type sets the offsets, so the program fits
  // only frames that start with an Ethernet header.
  pcap_t* p = pcap_open_dead(DLT_EN10MB, snaplen);
  if (p == nullptr) return result::Error{"pcap_open_dead failed"};
  bpf_program prog{};
  if (pcap_compile(p, &prog, expr.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    // The message is stored in the handle, so it is taken before the handle is closed.
    result::Error e{pcap_geterr(p)};
    pcap_close(p);
    return e;
  }
  // Copied so that libpcap's program can be freed here and the caller owns plain kernel
  // instructions.
  std::vector<sock_filter> out(prog.bf_len);
  for (u_int i = 0; i < prog.bf_len; ++i) {
    out[i] = sock_filter{prog.bf_insns[i].code, prog.bf_insns[i].jt, prog.bf_insns[i].jf, prog.bf_insns[i].k};
  }
  pcap_freecode(&prog);
  pcap_close(p);
  return out;
}

std::string BracketList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += " ";
    s += items[i];
  }
  return s + "]";
}

}  // namespace morvia::pcapture
