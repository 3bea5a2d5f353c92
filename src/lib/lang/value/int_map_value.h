/*
 * Declares a protocol value that maps 32-bit keys to other values, kept in a linked hash table.
 * Values are held by shared pointer, so Get and Entries() hand out the stored objects themselves,
 * and a change made through one is seen by the map.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/lang/value/value.h"
#include "lib/util/hmap/int_key_linked_map.h"

namespace morvia::value {

class ListValue;

// A 32-bit-keyed map of values in the order keys were first put.
class IntMapValue : public Value {
 public:
  using Entry = std::pair<int32_t, ValuePtr>;

  IntMapValue() = default;

  void Put(int32_t key, ValuePtr v);
  void PutString(int32_t key, std::string s);
  void PutLong(int32_t key, int64_t n);
  std::shared_ptr<ListValue> NewList(int32_t key);
  // Null only when the key is missing; a stored null comes back as a NullValue.
  ValuePtr Get(int32_t key) const;
  // Empty for a missing key as well as for a value that is not a TextValue.
  std::string GetString(int32_t key) const;
  bool GetBool(int32_t key) const;
  std::vector<int32_t> Keys() const { return table_.KeyArray(); }
  // A copy of the table's entries, so putting keys while looping over it does not disturb the
  // loop.
  std::vector<Entry> Entries() const { return table_.Entries(); }
  size_t Size() const { return table_.Size(); }
  void Clear() { table_.Clear(); }
  // The type code 81 and the body.
  void WriteValue(io::DataOutputX& out) const;

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return INT_VALUE_MAP; }
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

 private:
  hmap::IntKeyLinkedMap<ValuePtr> table_;
};

}  // namespace morvia::value
