#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/lang/value/value.h"

namespace morvia::value {

// An ordered list of values; not locked, one task builds it.
class ListValue : public Value {
 public:
  ListValue() = default;

  // A null pointer is stored as the shared null value.
  void Add(ValuePtr v);
  void AddString(std::string s);
  void AddLong(int64_t n);
  // Index outside 0 .. Size()-1 throws std::out_of_range.
  void Set(size_t i, ValuePtr v);
  const ValuePtr& Get(size_t i) const { return table_.at(i); }
  // The text of a TextValue, else empty.
  std::string GetString(size_t i) const;
  // The flag of a BoolValue, else false.
  bool GetBool(size_t i) const;
  size_t Size() const { return table_.size(); }
  void Clear() { table_.clear(); }
  void Reserve(size_t n) { table_.reserve(n); }

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_LIST; }
  // Appends the elements read; a count of 0 leaves the list as it is.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

 private:
  std::vector<ValuePtr> table_;
};

}  // namespace morvia::value
