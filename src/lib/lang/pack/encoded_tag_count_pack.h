// A tag-count pack whose data map was encoded when it was built: the bytes a
// TagCountPack with the same columns writes, without holding the columns as
// value objects while the pack waits to be sent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "lib/io/bytes.h"
#include "lib/lang/pack/abstract_pack.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/value/map_value.h"

namespace morvia::pack {

class EncodedTagCountPack final : public AbstractPack {
 public:
  std::string Category;
  std::shared_ptr<value::MapValue> Tags = std::make_shared<value::MapValue>();
  // The tagged data map (its type code, entry count, entries).
  io::Bytes Data;

  int16_t GetPackType() const override { return TAG_COUNT; }
  // Sent only; what arrives is read as a TagCountPack.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;
  std::size_t QueuedBytes() const override { return sizeof *this + Data.capacity() + 256; }

 private:
  int64_t tagHash_ = 0;
};

}  // namespace morvia::pack
