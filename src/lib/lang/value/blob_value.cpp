/*
 * Compares blobs byte by byte, with length deciding between blobs that share a prefix: {1,9}
 * against {2} gives -1.
 */
#include "lib/lang/value/blob_value.h"

#include <fmt/format.h>

#include "lib/lang/value/compare.h"

namespace morvia::value {

int BlobValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 1;
  if (other->GetValueType() != VALUE_BLOB) return internal::CompareTypes(*this, *other);
  return internal::CompareSeq(Val, static_cast<const BlobValue*>(other)->Val);
}

bool BlobValue::Equals(const Value* other) const {
  return other != nullptr && other->GetValueType() == VALUE_BLOB &&
         Val == static_cast<const BlobValue*>(other)->Val;
}

// Prints the length in place of the content, so three bytes give byte[3].
std::string BlobValue::ToString() const { return fmt::format("byte[{}]", Val.size()); }

}  // namespace morvia::value
