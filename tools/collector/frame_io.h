// The collector's side of the framing: reading agent frames and writing the
// collector's own.
#pragma once

#include <cstdint>

#include "lib/io/bytes.h"
#include "lib/io/data_input_x.h"

namespace morvia::collector {

struct Frame {
  uint8_t source = 0;
  uint8_t code = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  int32_t transferKey = 0;
  io::Bytes payload;
};

// One frame; raises io::ReadError on a short stream or a payload over max.
Frame ReadFrame(io::DataInputX& in, int32_t maxPayload);

// A frame as the collector sends it.
io::Bytes EncodeFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t transferKey, io::ByteView payload);

}  // namespace morvia::collector
