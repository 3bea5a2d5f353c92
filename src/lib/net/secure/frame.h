// The units that travel through the session: a queued send and a received
// frame, and the frame header both directions share.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "lib/io/bytes.h"
#include "lib/lang/pack/pack.h"
#include "lib/net/secure/constants.h"

namespace morvia::secure {

struct TcpSend {
  uint8_t flag = 0;  // the protection asked for
  std::shared_ptr<pack::Pack> pack;
  bool flush = false;
};

struct TcpReturn {
  uint8_t Code = 0;
  io::Bytes Data;
  int32_t TransferKey = 0;

  // The empty frame stands for a read that produced nothing.
  bool Empty() const { return Code == 0 && Data.empty() && TransferKey == 0; }
};

// The 22 header bytes: source, code, project code, object id, transfer key,
// payload length, all big-endian.
std::array<uint8_t, FRAME_HEADER_SIZE> FrameHeader(uint8_t code, int64_t pcode, int32_t oid,
                                                   int32_t transferKey, uint32_t length,
                                                   uint8_t source = NET_SRC_AGENT);

}  // namespace morvia::secure
