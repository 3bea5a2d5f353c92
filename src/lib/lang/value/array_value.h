/*
 * Gives typed arrays a common way to compare and print, while each concrete class adds just its
 * stream calls. The base takes the derived class as Self so that it can cast the other operand,
 * and Code identifies that class at run time. Both comparison methods check the code before
 * casting.
 */
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "lib/lang/value/compare.h"
#include "lib/lang/value/value.h"

namespace morvia::value {

// Base of the array classes: a typed array with a short element count.
template <class Self, class T, uint8_t Code>
class ArrayValue : public Value {
 public:
  std::vector<T> Val;

  ArrayValue() = default;
  explicit ArrayValue(std::vector<T> v) : Val(std::move(v)) {}

  uint8_t GetValueType() const override { return Code; }
  // A null operand counts as smaller. Arrays sort ascending, unlike single numbers under
  // CompareScalar: [1,2] against [1,3] gives -1. With a common prefix the size difference is
  // returned, so [1,2,3,4] against [1,2] gives 2, and callers should test the sign, not the value
  // 1.
  int CompareTo(const Value* other) const override {
    if (other == nullptr) return 1;
    if (other->GetValueType() != Code) return internal::CompareTypes(*this, *other);
    return internal::CompareSeq(Val, static_cast<const Self*>(other)->Val);
  }
  // In a FloatArray a NaN element makes the result false, since NaN never equals itself.
  bool Equals(const Value* other) const override {
    return other != nullptr && other->GetValueType() == Code && Val == static_cast<const Self*>(other)->Val;
  }
  // Elements are joined without quotes, so the texts a and b print as [a,b]; an empty array prints
  // as [].
  std::string ToString() const override { return fmt::format("[{}]", fmt::join(Val, ",")); }
};

class IntArray : public ArrayValue<IntArray, int32_t, ARRAY_INT> {
 public:
  using ArrayValue::ArrayValue;
  void Read(io::DataInputX& in) override { Val = in.ReadIntArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteIntArray(Val); }
};

class FloatArray : public ArrayValue<FloatArray, float, ARRAY_FLOAT> {
 public:
  using ArrayValue::ArrayValue;
  void Read(io::DataInputX& in) override { Val = in.ReadFloatArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteFloatArray(Val); }
};

class TextArray : public ArrayValue<TextArray, std::string, ARRAY_TEXT> {
 public:
  using ArrayValue::ArrayValue;
  void Read(io::DataInputX& in) override { Val = in.ReadTextArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteTextArray(Val); }
};

class LongArray : public ArrayValue<LongArray, int64_t, ARRAY_LONG> {
 public:
  using ArrayValue::ArrayValue;
  void Read(io::DataInputX& in) override { Val = in.ReadLongArray(); }
  void Write(io::DataOutputX& out) const override { out.WriteLongArray(Val); }
};

}  // namespace morvia::value
