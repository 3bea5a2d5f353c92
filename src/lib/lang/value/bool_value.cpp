/*
 * Orders booleans ascending, so true against false gives 1, the reverse of the descending rule in
 * CompareScalar.
 */
#include "lib/lang/value/bool_value.h"

namespace morvia::value {

int BoolValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 1;
  if (other->GetValueType() != VALUE_BOOLEAN) return internal::CompareTypes(*this, *other);
  if (Val == static_cast<const BoolValue*>(other)->Val) return 0;
  return Val ? 1 : -1;
}

}  // namespace morvia::value
