// Records and keys for the collector tests.
#pragma once

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bpf/objects.h"
#include "bpf/trace_sink.h"

namespace morvia::bpf {

// The result is in network byte order, as the key's address fields hold it; do not apply htonl
// again.
inline uint32_t V4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

inline ProcessSessionKey TcpKey(uint32_t pid, const char* local, uint16_t sport, const char* remote,
                                uint16_t dport) {
  // Zeroing first also clears padding and fields not set here, which SameKey compares byte by
  // byte. Ports are stored exactly as passed, without a byte swap.
  auto k = Zeroed<ProcessSessionKey>();
  k.fourTuple.sport = sport;
  k.fourTuple.dport = dport;
  k.fourTuple.saddr = V4(local);
  k.fourTuple.daddr = V4(remote);
  k.fourTuple.ipv = MV_IPV4_MARKER;
  k.pid = pid;
  return k;
}

inline ProcessSessionKey V6Key(uint32_t pid, const char* local, uint16_t sport, const char* remote,
                               uint16_t dport) {
  auto k = Zeroed<ProcessSessionKey>();
  k.fourTuple.sport = sport;
  k.fourTuple.dport = dport;
  ::inet_pton(AF_INET6, local, k.fourTuple.saddrv6);
  ::inet_pton(AF_INET6, remote, k.fourTuple.daddrv6);
  k.fourTuple.ipv = MV_IPV6_MARKER;
  k.pid = pid;
  return k;
}

// The default header length is 66, the per-packet size the guest test expects for TCP over IPv4;
// pass another for UDP or IPv6. ether is the IPv4 marker even when the value is paired with a
// V6Key.
inline SessionStateValue Counters(uint8_t protocol, uint8_t direction, uint32_t sendCount, uint64_t sendByte,
                                  uint32_t recvCount = 0, uint64_t recvByte = 0, uint32_t headerLen = 66) {
  auto v = Zeroed<SessionStateValue>();
  v.sendCount = sendCount;
  v.sendByte = sendByte;
  v.recvCount = recvCount;
  v.recvByte = recvByte;
  v.headerLen = headerLen;
  v.ether = MV_IPV4_MARKER;
  v.direction = direction;
  v.protocol = protocol;
  return v;
}

// Filled by position, so the arguments must follow the field order of TCPStateValue.
inline TCPStateValue Quality(uint32_t retrans, uint32_t lost, uint32_t latency, uint32_t jitter,
                             uint32_t rto) {
  return TCPStateValue{retrans, lost, latency, jitter, rto};
}

// Padding takes part in the comparison, so both keys must have been zeroed before they were
// filled.
template <class K>
bool SameKey(const K& a, const K& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Keeps what the harvest offers the path tracer, and counts its other calls.
class RecordingTrace : public TraceSink {
 public:
  void PutTraceRequest(traceroute::TraceData a, traceroute::TraceData b) override {
    // Pairs stay in call order, with no lock around the vector.
    offers.emplace_back(a, b);
  }
  void Iterator() override { ++iterations; }
  void Reload() override { ++reloads; }
  std::vector<std::pair<traceroute::TraceData, traceroute::TraceData>> offers;
  int iterations = 0, reloads = 0;
};

}  // namespace morvia::bpf
