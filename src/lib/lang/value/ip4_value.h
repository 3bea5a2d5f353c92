#pragma once

#include <array>
#include <cstdint>

#include "lib/lang/value/value.h"

namespace morvia::value {

// An IPv4 address as its four bytes, first octet first; always exactly four.
class IP4Value : public Value {
 public:
  std::array<uint8_t, 4> Val{};

  IP4Value() = default;
  explicit IP4Value(std::array<uint8_t, 4> v) : Val(v) {}

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_IP4ADDR; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override { out.WriteBytes(Val); }
  std::string ToString() const override;
};

}  // namespace morvia::value
