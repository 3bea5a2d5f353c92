/*
 * Represents null as a real object, so containers can hold it and call its methods without testing
 * for a null pointer.
 */
#pragma once

#include <memory>

#include "lib/lang/value/value.h"

namespace morvia::value {

class NullValue : public Value {
 public:
  // One shared instance serves every null.
  static const std::shared_ptr<NullValue>& Instance();

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_NULL; }
  // Null has no body, only its type code; with nothing to read in, the shared instance is never
  // altered by decoding.
  void Read(io::DataInputX&) override {}
  void Write(io::DataOutputX&) const override {}
  std::string ToString() const override { return "null"; }
};

}  // namespace morvia::value
