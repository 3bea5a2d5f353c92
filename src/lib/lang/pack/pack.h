#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"

namespace morvia::pack {

// One record of the collector protocol: a common header and a typed body.
class Pack {
 public:
  virtual ~Pack() = default;
  virtual int64_t GetPCODE() const = 0;
  virtual int16_t GetPackType() const = 0;
  virtual int64_t GetTime() const = 0;
  // Header and body, without the type code.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetOID(int32_t oid) = 0;
  virtual void SetOKIND(int32_t okind) = 0;
  virtual void SetONODE(int32_t onode) = 0;
  virtual void SetPCODE(int64_t pcode) = 0;
  virtual void SetTime(int64_t time) = 0;
  // Header and body, without the type code. Not const: tag-carrying packs
  // store their tag hash on the first write.
  virtual void Write(io::DataOutputX& out) = 0;
  // About the memory the pack holds while it waits in a send queue.
  virtual std::size_t QueuedBytes() const { return 512; }
};

using PackPtr = std::unique_ptr<Pack>;

}  // namespace morvia::pack
