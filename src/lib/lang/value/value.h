#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/lang/value/value_type.h"

namespace morvia::value {

// A typed value of the collector protocol: a type code and a body.
class Value {
 public:
  virtual ~Value() = default;
  // Sort order only, never on the wire; other may be null.
  virtual int CompareTo(const Value* other) const = 0;
  virtual bool Equals(const Value* other) const = 0;
  virtual uint8_t GetValueType() const = 0;
  // Reads a body (no type code) from the stream.
  virtual void Read(io::DataInputX& in) = 0;
  // Appends the body (no type code).
  virtual void Write(io::DataOutputX& out) const = 0;
  // Text form for diagnostics.
  virtual std::string ToString() const = 0;
};

// Lists and maps hold references, so one value may sit in several containers.
using ValuePtr = std::shared_ptr<Value>;

}  // namespace morvia::value
