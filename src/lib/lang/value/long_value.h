/*
 * Carries one 64-bit integer as a protocol value, written with WriteLong under a type code
 * separate from that of DecimalValue, which MapValue::PutLong stores.
 */
#pragma once

#include <fmt/format.h>

#include "lib/lang/value/scalar_value.h"

namespace morvia::value {

class LongValue : public ScalarValue<LongValue, int64_t, VALUE_DECIMAL_LONG> {
 public:
  using ScalarValue::ScalarValue;
  void Read(io::DataInputX& in) override { Val = in.ReadLong(); }
  void Write(io::DataOutputX& out) const override { out.WriteLong(Val); }
  std::string ToString() const override { return fmt::format("{}", Val); }
};

}  // namespace morvia::value
