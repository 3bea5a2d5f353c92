/*
 * Builds, compares and serializes an ordered list of values. Null pointers are replaced by the
 * shared NullValue on the way in, and ReadValue returns an object or throws, so table_ never holds
 * a null pointer and the other methods dereference its elements unchecked. Reading and writing
 * recurse through ReadValue and WriteValue, which handle the type code in front of each element.
 */
#include "lib/lang/value/list_value.h"

#include <algorithm>

#include "lib/lang/value/bool_value.h"
#include "lib/lang/value/compare.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_io.h"

namespace morvia::value {

void ListValue::Add(ValuePtr v) { table_.push_back(v ? std::move(v) : NullValue::Instance()); }
void ListValue::AddString(std::string s) { table_.push_back(std::make_shared<TextValue>(std::move(s))); }
void ListValue::AddLong(int64_t n) { table_.push_back(std::make_shared<DecimalValue>(n)); }

// Replaces an existing element only; the list is not extended, and at() throws for an index equal
// to the size.
void ListValue::Set(size_t i, ValuePtr v) { table_.at(i) = v ? std::move(v) : NullValue::Instance(); }

std::string ListValue::GetString(size_t i) const {
  const auto& v = Get(i);
  // The type code is checked before the static_cast, which does no check itself; a number is not
  // turned into text but gives an empty string.
  return v->GetValueType() == VALUE_TEXT ? static_cast<const TextValue&>(*v).Val : std::string();
}

bool ListValue::GetBool(size_t i) const {
  const auto& v = Get(i);
  return v->GetValueType() == VALUE_BOOLEAN && static_cast<const BoolValue&>(*v).Val;
}

int ListValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  if (other->GetValueType() != VALUE_LIST) return internal::CompareTypes(*this, *other);
  const auto& o = static_cast<const ListValue&>(*other).table_;
  // Length decides before content, so the elements of [9] and [1,1] are not looked at.
  if (table_.size() != o.size()) return internal::CompareSizes(table_.size(), o.size());
  for (size_t i = 0; i < table_.size(); ++i) {
    if (const int c = table_[i]->CompareTo(o[i].get()); c != 0) return c;
  }
  return 0;
}

bool ListValue::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != VALUE_LIST) return false;
  const auto& o = static_cast<const ListValue&>(*other).table_;
  if (table_.size() != o.size()) return false;
  // Position counts here: [a,b] and [b,a] are unequal.
  for (size_t i = 0; i < table_.size(); ++i) {
    if (!table_[i]->Equals(o[i].get())) return false;
  }
  return true;
}

void ListValue::Read(io::DataInputX& in) {
  // Held until the last element is read, so the guard of a list inside this one is taken while
  // this one is still in place.
  io::DataInputX::NestingGuard guard(in);
  const int64_t n = in.ReadDecimal();
  if (n <= 0) return;
  // Nothing is reserved from the count: nested lists would each reserve for
  // the same remaining bytes. The list grows as its elements arrive.
  for (int64_t i = 0; i < n; ++i) table_.push_back(ReadValue(in));
}

void ListValue::Write(io::DataOutputX& out) const {
  out.WriteDecimal(static_cast<int64_t>(table_.size()));
  for (const auto& v : table_) WriteValue(out, v);
}

std::string ListValue::ToString() const {
  std::string s = "[";
  for (size_t i = 0; i < table_.size(); ++i) {
    // The comma goes before each element but the first, so an empty list prints as [].
    if (i > 0) s += ',';
    s += table_[i]->ToString();
  }
  return s + "]";
}

}  // namespace morvia::value
