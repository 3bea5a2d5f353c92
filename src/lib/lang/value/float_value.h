/*
 * Carries one float as a protocol value, with the type code and comparisons taken from
 * ScalarValue.
 */
#pragma once

#include <fmt/format.h>

#include "lib/lang/value/scalar_value.h"

namespace morvia::value {

class FloatValue : public ScalarValue<FloatValue, float, VALUE_FLOAT> {
 public:
  using ScalarValue::ScalarValue;
  void Read(io::DataInputX& in) override { Val = in.ReadFloat(); }
  void Write(io::DataOutputX& out) const override { out.WriteFloat(Val); }
  // Formatted as a float, not widened first, so 0.1f prints as 0.1.
  std::string ToString() const override { return fmt::format("{}", Val); }
};

}  // namespace morvia::value
