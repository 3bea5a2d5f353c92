#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/lang/pack/abstract_pack.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/map_value.h"
#include "lib/lang/value/text_value.h"

namespace morvia::pack {

// A categorised set of tags and data columns; the agent's report tables.
class TagCountPack : public AbstractPack {
 public:
  std::string Category;
  std::shared_ptr<value::MapValue> Tags = std::make_shared<value::MapValue>();
  std::shared_ptr<value::MapValue> Data = std::make_shared<value::MapValue>();

  int16_t GetPackType() const override { return TAG_COUNT; }
  void Read(io::DataInputX& in) override;
  // Stores the tag hash on the first write of a non-empty tag set.
  void Write(io::DataOutputX& out) override;

  void PutTag(const std::string& name, std::string text) { Tags->PutString(name, std::move(text)); }
  std::string GetTag(const std::string& name) const { return Tags->GetString(name); }
  int64_t GetTagHash() const { return tagHash_; }

  // Stores by the argument's type: integers as DecimalValue (unsigned 64-bit
  // keeps its bits), texts as TextValue, doubles and floats as such, values
  // unchanged, and anything else (8-bit and unsigned 16-bit integers,
  // booleans) as the TextValue of its text form.
  template <class T>
  void Put(const std::string& name, const T& v) {
    Data->Put(name, toValue(v));
  }
  // The data value, or null.
  value::ValuePtr Get(const std::string& name) const { return Data->Get(name); }
  // A number column read as a number: summaries give their average, anything
  // else or a missing name 0.
  int64_t GetLong(const std::string& name) const;
  double GetFloat(const std::string& name) const;
  bool IsEmpty() const { return Data->IsEmpty(); }
  size_t Size() const { return Data->Size(); }
  void Clear() { Data->Clear(); }

 private:
  template <class T>
  static value::ValuePtr toValue(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return std::make_shared<value::TextValue>(v ? "true" : "false");
    } else if constexpr (std::is_integral_v<U> && sizeof(U) == 1) {
      return std::make_shared<value::TextValue>(std::to_string(static_cast<int>(v)));
    } else if constexpr (std::is_same_v<U, uint16_t>) {
      return std::make_shared<value::TextValue>(std::to_string(v));
    } else if constexpr (std::is_integral_v<U>) {
      return std::make_shared<value::DecimalValue>(static_cast<int64_t>(v));
    } else if constexpr (std::is_same_v<U, double>) {
      return std::make_shared<value::DoubleValue>(v);
    } else if constexpr (std::is_same_v<U, float>) {
      return std::make_shared<value::FloatValue>(v);
    } else if constexpr (std::is_convertible_v<const U&, std::shared_ptr<value::Value>>) {
      return v;
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      return std::make_shared<value::TextValue>(std::string(std::string_view(v)));
    } else {
      return std::make_shared<value::TextValue>(fmt::format("{}", v));
    }
  }

  int64_t tagHash_ = 0;
};

}  // namespace morvia::pack
