// ICMP errors reach the raw socket from any host; parsing one and finding the
// quoted probe must stay inside the message. The first byte picks the
// family and whether an IPv4 header comes first, as on the raw socket.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "util/pcapture/decode/icmp.h"

using namespace morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool v6 = data[0] & 1;
  std::span<const uint8_t> msg(data + 1, size - 1);
  if (!v6 && (data[0] & 2)) {
    auto body = decode::StripIPv4Header(msg);
    if (!body.ok()) return 0;
    if (body->data() < msg.data() || body->data() + body->size() != msg.data() + msg.size()) std::abort();
    msg = *body;
  }
  auto m = decode::ParseICMP(msg, v6);
  if (!m.ok()) return 0;
  if (m->Body.data() < msg.data() || m->Body.data() + m->Body.size() > msg.data() + msg.size()) std::abort();
  if (m->IsError) {
    auto seq = decode::QuotedTCPSequence(m->Body, v6);
    if (seq && m->Body.size() < 28) std::abort();
  }
  return 0;
}
