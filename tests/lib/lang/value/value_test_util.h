/*
 * Gives value tests literal expected bytes and a round trip through the tagged form: Tagged
 * serializes a value, and FromBytes parses such bytes back into one.
 */
#pragma once

#include <initializer_list>
#include <string>

#include "lib/io/bytes.h"
#include "lib/io/data_output_x.h"
#include "lib/lang/value/value_io.h"

namespace morvia::value::testing {

inline io::Bytes B(std::initializer_list<int> v) {
  io::Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

inline io::Bytes Tagged(const ValuePtr& v) {
  io::DataOutputX out;
  WriteValue(out, v);
  return out.ToByteArray();
}

inline ValuePtr FromBytes(const io::Bytes& b) {
  io::DataInputX in(b);
  return ReadValue(in);
}

}  // namespace morvia::value::testing
