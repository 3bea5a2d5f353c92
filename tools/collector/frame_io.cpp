/*
 * Converts between the framed byte stream and Frame values: ReadFrame takes a frame off the stream
 * field by field, and EncodeFrame builds one buffer holding the header followed by the payload.
 */
#include "tools/collector/frame_io.h"

#include <cstring>

#include "lib/net/secure/constants.h"
#include "lib/net/secure/frame.h"

namespace morvia::collector {

Frame ReadFrame(io::DataInputX& in, int32_t maxPayload) {
  Frame f;
  f.source = in.ReadByte();
  f.code = in.ReadByte();
  f.pcode = in.ReadLong();
  f.oid = in.ReadInt();
  f.transferKey = in.ReadInt();
  f.payload = in.ReadIntBytesLimit(maxPayload);
  return f;
}

io::Bytes EncodeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t transferKey, io::ByteView payload) {
  const auto h = secure::FrameHeader(code, pcode, oid, transferKey, static_cast<uint32_t>(payload.size()),
                                     secure::NET_SRC_SERVER);
  io::Bytes out(h.size() + payload.size());
  std::memcpy(out.data(), h.data(), h.size());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + h.size(), payload.data(), payload.size());
  return out;
}

}  // namespace morvia::collector
