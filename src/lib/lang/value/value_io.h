#pragma once

#include <memory>

#include "lib/io/read_error.h"
#include "lib/lang/value/map_value.h"
#include "lib/lang/value/value.h"

namespace morvia::value {

// A type code no value class answers to.
class UnknownValueError : public io::ReadError {
 public:
  explicit UnknownValueError(uint8_t code);
};

// A new empty value of the class for code; code 0 gives the shared null.
ValuePtr CreateValue(uint8_t code);

// The type code, then the body; a null pointer is written as the null value.
void WriteValue(io::DataOutputX& out, const Value* v);
inline void WriteValue(io::DataOutputX& out, const ValuePtr& v) { WriteValue(out, v.get()); }
ValuePtr ReadValue(io::DataInputX& in);

// The byte 80 and the map's body.
void WriteMapValue(io::DataOutputX& out, const MapValue& m);
// A map, or null when the type byte is not 80 (the byte is consumed).
std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in);

}  // namespace morvia::value
