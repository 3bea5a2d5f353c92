// One captured packet on its way from the capture to the running trace.
#pragma once

#include <chrono>
#include <memory>

#include "util/pcapture/channel.h"
#include "util/pcapture/decode/packet.h"

namespace morvia::pcapture {

struct Pcap {
  decode::Packet Packet;                       // decoded from the Ethernet header down
  std::chrono::system_clock::time_point Time;  // capture time from the ring
};

using PcapChannel = Channel<Pcap>;

}  // namespace morvia::pcapture
