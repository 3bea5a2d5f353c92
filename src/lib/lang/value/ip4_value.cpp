/*
 * Compares, reads and prints a four-byte address value. Comparisons check the type code before the
 * cast to IP4Value, and a null pointer sorts before an address.
 */
#include "lib/lang/value/ip4_value.h"

#include <fmt/format.h>

#include <algorithm>

#include "lib/lang/value/compare.h"

namespace morvia::value {

int IP4Value::CompareTo(const Value* other) const {
  if (other == nullptr) return 1;
  if (other->GetValueType() != VALUE_IP4ADDR) return internal::CompareTypes(*this, *other);
  return internal::CompareSeq(Val, static_cast<const IP4Value*>(other)->Val);
}

bool IP4Value::Equals(const Value* other) const {
  return other != nullptr && other->GetValueType() == VALUE_IP4ADDR &&
         Val == static_cast<const IP4Value*>(other)->Val;
}

void IP4Value::Read(io::DataInputX& in) {
  // The body is the four bytes alone, with no length before them; Val has room for exactly that
  // many.
  const io::Bytes b = in.ReadBytes(4);
  std::copy(b.begin(), b.end(), Val.begin());
}

// The bytes print as numbers, so 10, 0, 0, 1 gives 10.0.0.1.
std::string IP4Value::ToString() const { return fmt::format("{}.{}.{}.{}", Val[0], Val[1], Val[2], Val[3]); }

}  // namespace morvia::value
