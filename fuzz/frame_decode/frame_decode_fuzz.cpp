// Captured frames come from the network, cut at the snapshot length; decoding
// one must stay inside its bytes, and a decoded layer must be consistent with
// the ones below it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "util/pcapture/decode/packet.h"

using namespace morvia;

namespace {

void check(const decode::Packet& p, size_t size) {
  if (p.Data().size() != size) std::abort();
  const auto* tcp = p.TCPLayer();
  if (tcp != nullptr) {
    if (p.IPv4Layer() == nullptr && p.IPv6Layer() == nullptr) std::abort();
    if (tcp->DataOffset < 20) std::abort();
  }
  if (const auto* ip4 = p.IPv4Layer()) {
    if (ip4->IHL < 20 || ip4->SrcText().empty()) std::abort();
  }
  if (const auto* ip6 = p.IPv6Layer()) {
    if (ip6->SrcText().empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  check(decode::Packet::DecodeEthernet(in), size);
  check(decode::Packet::DecodeIP(in), size);
  return 0;
}
