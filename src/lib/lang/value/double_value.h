/*
 * Carries one double as a protocol value; ScalarValue supplies the type code and the comparisons,
 * leaving the body and the text form to this class.
 */
#pragma once

#include <fmt/format.h>

#include "lib/lang/value/scalar_value.h"

namespace morvia::value {

// A NaN is unequal even to itself here, since Equals uses == on Val.
class DoubleValue : public ScalarValue<DoubleValue, double, VALUE_DOUBLE> {
 public:
  using ScalarValue::ScalarValue;
  void Read(io::DataInputX& in) override { Val = in.ReadDouble(); }
  void Write(io::DataOutputX& out) const override { out.WriteDouble(Val); }
  std::string ToString() const override { return fmt::format("{}", Val); }
};

}  // namespace morvia::value
