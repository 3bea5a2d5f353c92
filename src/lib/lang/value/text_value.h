/*
 * Carries one string as a protocol value, with type code and comparisons from ScalarValue.
 */
#pragma once

#include <string>

#include "lib/lang/value/scalar_value.h"

namespace morvia::value {

// Texts compare byte for byte.
class TextValue : public ScalarValue<TextValue, std::string, VALUE_TEXT> {
 public:
  using ScalarValue::ScalarValue;
  void Read(io::DataInputX& in) override { Val = in.ReadText(); }
  void Write(io::DataOutputX& out) const override { out.WriteText(Val); }
  // The bare text without quotes, so a list of a and b prints as [a,b].
  std::string ToString() const override { return Val; }
};

}  // namespace morvia::value
