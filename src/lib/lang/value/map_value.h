#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/lang/value/value.h"
#include "lib/util/hmap/string_key_linked_map.h"

namespace morvia::value {

class ListValue;

// A text-keyed map of values in the order keys were first put; every single
// call is safe from several tasks.
class MapValue : public Value {
 public:
  using Entry = std::pair<std::string, ValuePtr>;

  MapValue() = default;

  // An existing key keeps its place and takes the new value; a null pointer
  // is stored as the shared null value.
  void Put(const std::string& key, ValuePtr v);
  void PutString(const std::string& key, std::string s);
  void PutLong(const std::string& key, int64_t n);
  std::shared_ptr<ListValue> NewList(const std::string& key);
  // The value, or null when the key is missing.
  ValuePtr Get(const std::string& key) const;
  // Typed getters give the empty result for a value of another class.
  std::string GetString(const std::string& key) const;
  bool GetBool(const std::string& key) const;
  int64_t GetLong(const std::string& key) const;
  float GetFloat(const std::string& key) const;
  bool ContainsKey(const std::string& key) const { return table_.ContainsKey(key); }
  bool IsEmpty() const { return table_.IsEmpty(); }
  size_t Size() const { return table_.Size(); }
  void Clear() { table_.Clear(); }
  std::vector<std::string> Keys() const { return table_.KeyArray(); }
  // A copy of the entries in map order.
  std::vector<Entry> Entries() const { return table_.Entries(); }

  int CompareTo(const Value* other) const override;
  bool Equals(const Value* other) const override;
  uint8_t GetValueType() const override { return VALUE_MAP; }
  // Puts every entry read, so a repeated key keeps its first place and last value.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) const override;
  std::string ToString() const override;

 private:
  hmap::StringKeyLinkedMap<ValuePtr> table_;
};

}  // namespace morvia::value
