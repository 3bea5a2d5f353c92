/*
 * Stores, looks up, compares and serializes values under text keys. The putting methods and Read
 * all go through Put, which replaces a null pointer by the shared NullValue; a null pointer from
 * Get thus means that the key is missing. Methods that walk the map work on the copy from
 * Entries(), whose shared pointers keep the values alive even if another task replaces or clears
 * them meanwhile.
 */
#include "lib/lang/value/map_value.h"

#include "lib/lang/value/bool_value.h"
#include "lib/lang/value/compare.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_io.h"

namespace morvia::value {

void MapValue::Put(const std::string& key, ValuePtr v) {
  table_.Put(key, v ? std::move(v) : NullValue::Instance());
}

void MapValue::PutString(const std::string& key, std::string s) {
  Put(key, std::make_shared<TextValue>(std::move(s)));
}

// Stored as a DecimalValue, the one class GetLong reads back.
void MapValue::PutLong(const std::string& key, int64_t n) { Put(key, std::make_shared<DecimalValue>(n)); }

std::shared_ptr<ListValue> MapValue::NewList(const std::string& key) {
  auto list = std::make_shared<ListValue>();
  // Put receives a copy of the pointer, so the caller goes on filling the same list that the map
  // holds. The list itself is not locked.
  Put(key, list);
  return list;
}

ValuePtr MapValue::Get(const std::string& key) const { return table_.Get(key).value_or(nullptr); }

std::string MapValue::GetString(const std::string& key) const {
  const auto v = Get(key);
  return v && v->GetValueType() == VALUE_TEXT ? static_cast<const TextValue&>(*v).Val : std::string();
}

bool MapValue::GetBool(const std::string& key) const {
  const auto v = Get(key);
  return v && v->GetValueType() == VALUE_BOOLEAN && static_cast<const BoolValue&>(*v).Val;
}

int64_t MapValue::GetLong(const std::string& key) const {
  const auto v = Get(key);
  // Only VALUE_DECIMAL counts: an IntValue or LongValue under this key gives 0, just as a missing
  // key does.
  return v && v->GetValueType() == VALUE_DECIMAL ? static_cast<const DecimalValue&>(*v).Val : 0;
}

float MapValue::GetFloat(const std::string& key) const {
  const auto v = Get(key);
  // A DoubleValue is not narrowed; it gives 0.
  return v && v->GetValueType() == VALUE_FLOAT ? static_cast<const FloatValue&>(*v).Val : 0;
}

int MapValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  if (other->GetValueType() != VALUE_MAP) return internal::CompareTypes(*this, *other);
  const auto& o = static_cast<const MapValue&>(*other);
  const auto own = Entries();
  // Read once, so the test and the result below use the same number even if another task changes o
  // in between.
  const size_t otherSize = o.Size();
  if (own.size() != otherSize) return internal::CompareSizes(own.size(), otherSize);
  for (const auto& [key, v] : own) {
    // The local pointer keeps the other value alive during the comparison. For a key that o lacks
    // it is null, and a TextValue then answers 1: {a=x} against {b=x} gives 1.
    const auto ov = o.Get(key);
    if (const int c = v->CompareTo(ov.get()); c != 0) return c;
  }
  return 0;
}

bool MapValue::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != VALUE_MAP) return false;
  const auto& o = static_cast<const MapValue&>(*other);
  const auto own = Entries();
  if (own.size() != o.Size()) return false;
  // Entry order is ignored: {a=x,b=y} equals {b=y,a=x}. A missing key yields a null pointer, which
  // is equal to no value.
  for (const auto& [key, v] : own) {
    if (!v->Equals(o.Get(key).get())) return false;
  }
  return true;
}

void MapValue::Read(io::DataInputX& in) {
  io::DataInputX::NestingGuard guard(in);
  const int64_t n = in.ReadDecimal();
  for (int64_t i = 0; i < n; ++i) {
    // The key gets its own statement because call arguments have no fixed order of evaluation, and
    // the stream holds the key before the value.
    std::string key = in.ReadText();
    Put(key, ReadValue(in));
  }
}

void MapValue::Write(io::DataOutputX& out) const {
  const auto entries = Entries();
  // The count is taken from the copy, not from Size(), so a Put by another task cannot make it
  // disagree with the entries that follow.
  out.WriteDecimal(static_cast<int64_t>(entries.size()));
  for (const auto& [key, v] : entries) {
    out.WriteText(key);
    WriteValue(out, v);
  }
}

std::string MapValue::ToString() const {
  std::string s = "{";
  bool first = true;
  for (const auto& [key, v] : Entries()) {
    if (!first) s += ',';
    first = false;
    s += key;
    s += '=';
    s += v->ToString();
  }
  return s + "}";
}

}  // namespace morvia::value
