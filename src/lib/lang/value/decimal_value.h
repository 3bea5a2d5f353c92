/*
 * Holds a signed 64-bit integer as a value; an unsigned 2^64-1 stored through TagCountPack::Put
 * prints as -1.
 */
#pragma once

#include <fmt/format.h>

#include "lib/lang/value/scalar_value.h"

namespace morvia::value {

class DecimalValue : public ScalarValue<DecimalValue, int64_t, VALUE_DECIMAL> {
 public:
  using ScalarValue::ScalarValue;
  void Read(io::DataInputX& in) override { Val = in.ReadDecimal(); }
  void Write(io::DataOutputX& out) const override { out.WriteDecimal(Val); }
  std::string ToString() const override { return fmt::format("{}", Val); }
};

}  // namespace morvia::value
