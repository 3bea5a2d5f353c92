/*
 * Holds a run of bytes as a value, moved to and from the stream as a blob.
 */
#pragma once

#include "lib/io/bytes.h"
#include "lib/lang/value/value.h"

namespace morvia::value {

class BlobValue : public Value {
 public:
  // Owned by the value; Read replaces it whole, and equality compares its content.
  io::Bytes Val;

  BlobValue() = default;
  explicit BlobValue(io::Bytes v) : Val(std::move(v)) {}

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_BLOB; }
  void Read(io::DataInputX& in) override { Val = in.ReadBlob(); }
  void Write(io::DataOutputX& out) const override { out.WriteBlob(Val); }
  std::string ToString() const override;
};

}  // namespace morvia::value
