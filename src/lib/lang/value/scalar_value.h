#pragma once

#include "lib/lang/value/compare.h"
#include "lib/lang/value/value.h"

namespace morvia::value {

// Base of the single-field classes; a matching type code guarantees the
// other value is a Self, since every code belongs to exactly one class.
template <class Self, class T, uint8_t Code>
class ScalarValue : public Value {
 public:
  T Val{};

  ScalarValue() = default;
  explicit ScalarValue(T v) : Val(std::move(v)) {}

  uint8_t GetValueType() const override { return Code; }
  int CompareTo(const Value* other) const override {
    if (other == nullptr) return 1;
    if (other->GetValueType() != Code) return internal::CompareTypes(*this, *other);
    return internal::CompareScalar(Val, static_cast<const Self*>(other)->Val);
  }
  bool Equals(const Value* other) const override {
    return other != nullptr && other->GetValueType() == Code && Val == static_cast<const Self*>(other)->Val;
  }
};

}  // namespace morvia::value
