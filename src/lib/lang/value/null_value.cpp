/*
 * Provides the single null object and its comparisons, which go by type code rather than address,
 * so a separately made NullValue is equal too.
 */
#include "lib/lang/value/null_value.h"

namespace morvia::value {

const std::shared_ptr<NullValue>& NullValue::Instance() {
  // Created on the first call; the language makes this initialization happen once even with
  // several tasks calling.
  static const auto instance = std::make_shared<NullValue>();
  return instance;
}

int NullValue::CompareTo(const Value* other) const {
  return other != nullptr && other->GetValueType() == VALUE_NULL ? 0 : 1;
}

bool NullValue::Equals(const Value* other) const {
  return other != nullptr && other->GetValueType() == VALUE_NULL;
}

}  // namespace morvia::value
