/*
 * Stores, looks up, compares and serializes values under 32-bit keys. Each way in, Read included,
 * ends in Put, which swaps a null pointer for the shared NullValue, so the loops over Entries()
 * call through the stored pointers unchecked. Lookups go through Get, where a null pointer
 * therefore means a missing key and nothing else.
 */
#include "lib/lang/value/int_map_value.h"

#include "lib/lang/value/bool_value.h"
#include "lib/lang/value/compare.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_io.h"

namespace morvia::value {

void IntMapValue::Put(int32_t key, ValuePtr v) { table_.Put(key, v ? std::move(v) : NullValue::Instance()); }

void IntMapValue::PutString(int32_t key, std::string s) {
  Put(key, std::make_shared<TextValue>(std::move(s)));
}

void IntMapValue::PutLong(int32_t key, int64_t n) { Put(key, std::make_shared<DecimalValue>(n)); }

std::shared_ptr<ListValue> IntMapValue::NewList(int32_t key) {
  auto list = std::make_shared<ListValue>();
  // The map and the caller share this list, so elements added after the return show up in the map
  // too.
  Put(key, list);
  return list;
}

ValuePtr IntMapValue::Get(int32_t key) const { return table_.Get(key).value_or(nullptr); }

std::string IntMapValue::GetString(int32_t key) const {
  const auto v = Get(key);
  return v && v->GetValueType() == VALUE_TEXT ? static_cast<const TextValue&>(*v).Val : std::string();
}

bool IntMapValue::GetBool(int32_t key) const {
  const auto v = Get(key);
  return v && v->GetValueType() == VALUE_BOOLEAN && static_cast<const BoolValue&>(*v).Val;
}

void IntMapValue::WriteValue(io::DataOutputX& out) const {
  out.WriteByte(INT_VALUE_MAP);
  Write(out);
}

int IntMapValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  if (other->GetValueType() != INT_VALUE_MAP) return internal::CompareTypes(*this, *other);
  const auto& o = static_cast<const IntMapValue&>(*other);
  const auto own = Entries();
  const size_t otherSize = o.Size();
  if (own.size() != otherSize) return internal::CompareSizes(own.size(), otherSize);
  // The first difference in this map's own order decides. A key missing from o reaches CompareTo
  // as a null pointer, which a TextValue answers with 1, so {1=a} against {2=a} gives 1.
  for (const auto& [key, v] : own) {
    const auto ov = o.Get(key);
    if (const int c = v->CompareTo(ov.get()); c != 0) return c;
  }
  return 0;
}

bool IntMapValue::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != INT_VALUE_MAP) return false;
  const auto& o = static_cast<const IntMapValue&>(*other);
  const auto own = Entries();
  if (own.size() != o.Size()) return false;
  // With equal sizes and unique keys, looking up only the own keys is enough; the order of the
  // entries plays no part.
  for (const auto& [key, v] : own) {
    if (!v->Equals(o.Get(key).get())) return false;
  }
  return true;
}

void IntMapValue::Read(io::DataInputX& in) {
  io::DataInputX::NestingGuard guard(in);
  const int64_t n = in.ReadDecimal();
  // Entries are added to those already in the map, and a count of zero or less adds none.
  for (int64_t i = 0; i < n; ++i) {
    const int32_t key = in.ReadInt();
    Put(key, value::ReadValue(in));
  }
}

void IntMapValue::Write(io::DataOutputX& out) const {
  const auto entries = Entries();
  // Count and entries come from the same copy, so they agree.
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  for (const auto& [key, v] : entries) {
    out.WriteInt(key);
    // The qualifier is required: inside this class the plain name finds the one-argument member
    // WriteValue and hides the namespace function.
    value::WriteValue(out, v);
  }
}

std::string IntMapValue::ToString() const {
  std::string s = "{";
  bool first = true;
  for (const auto& [key, v] : Entries()) {
    if (!first) s += ',';
    first = false;
    s += std::to_string(key);
    s += '=';
    s += v->ToString();
  }
  return s + "}";
}

}  // namespace morvia::value
