/*
 * Holds one boolean as a value, with its own CompareTo in place of the inherited one so that false
 * sorts before true.
 */
#pragma once

#include "lib/lang/value/scalar_value.h"

namespace morvia::value {

class BoolValue : public ScalarValue<BoolValue, bool, VALUE_BOOLEAN> {
 public:
  using ScalarValue::ScalarValue;
  int CompareTo(const Value* other) const override;
  void Read(io::DataInputX& in) override { Val = in.ReadBool(); }
  void Write(io::DataOutputX& out) const override { out.WriteBool(Val); }
  std::string ToString() const override { return Val ? "true" : "false"; }
};

}  // namespace morvia::value
