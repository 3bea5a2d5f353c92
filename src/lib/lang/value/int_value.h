/*
 * Carries one 32-bit integer as a protocol value, with its own type code, so MapValue::GetLong,
 * which accepts only VALUE_DECIMAL, gives 0 for it.
 */
#pragma once

#include <fmt/format.h>

#include "lib/lang/value/scalar_value.h"

namespace morvia::value {

class IntValue : public ScalarValue<IntValue, int32_t, VALUE_DECIMAL_INT> {
 public:
  using ScalarValue::ScalarValue;
  void Read(io::DataInputX& in) override { Val = in.ReadInt(); }
  void Write(io::DataOutputX& out) const override { out.WriteInt(Val); }
  std::string ToString() const override { return fmt::format("{}", Val); }
};

}  // namespace morvia::value
