#pragma once

#include <cstdint>

#include "lib/io/bytes.h"
#include "lib/lang/pack/abstract_pack.h"

namespace morvia::pack {

// A pack of a kind this agent neither builds nor interprets: the header is
// read, the rest of the source is kept as it came and written back unchanged.
// Packs arrive one per frame, so the rest of an in-memory source is the body.
class RawPack : public AbstractPack {
 public:
  explicit RawPack(int16_t type) : type_(type) {}

  io::Bytes Body;

  int16_t GetPackType() const override { return type_; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

 private:
  int16_t type_;
};

}  // namespace morvia::pack
