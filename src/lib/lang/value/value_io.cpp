/*
 * Turns type codes into value objects and moves tagged values to and from a byte stream. ReadValue
 * takes the code, charges the stream for the object, creates it and lets it read its own body;
 * lists and maps call ReadValue again for their elements, so one call decodes a whole tree.
 * WriteValue is the mirror image: code first, then body.
 */
#include "lib/lang/value/value_io.h"

#include "lib/lang/value/array_value.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/bool_value.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/double_summary.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_map_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/ip4_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/long_summary.h"
#include "lib/lang/value/long_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_hash_value.h"
#include "lib/lang/value/text_value.h"

namespace morvia::value {

namespace {
// The character whose code point is code, in UTF-8.
std::string codeChar(uint8_t code) {
  if (code < 0x80) return std::string(1, static_cast<char>(code));
  // Codes from 0x80 up need two bytes, which keeps the error message valid UTF-8: 0xE9 becomes
  // 0xC3 0xA9.
  return {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
}
}  // namespace

UnknownValueError::UnknownValueError(uint8_t code) : io::ReadError("unknown value : " + codeChar(code)) {}

// Gives an empty object whose body is still to be read. A new value class needs a case here, or
// its code ends in UnknownValueError.
ValuePtr CreateValue(uint8_t code) {
  switch (code) {
    case VALUE_NULL:
      // Sharing the instance is fine because its Read does nothing; the other cases need a fresh
      // object for Read to fill.
      return NullValue::Instance();
    case VALUE_BOOLEAN:
      return std::make_shared<BoolValue>();
    case VALUE_DECIMAL:
      return std::make_shared<DecimalValue>();
    case VALUE_DECIMAL_INT:
      return std::make_shared<IntValue>();
    case VALUE_DECIMAL_LONG:
      return std::make_shared<LongValue>();
    case VALUE_FLOAT:
      return std::make_shared<FloatValue>();
    case VALUE_DOUBLE:
      return std::make_shared<DoubleValue>();
    case VALUE_DOUBLE_SUMMARY:
      return std::make_shared<DoubleSummary>();
    case VALUE_LONG_SUMMARY:
      return std::make_shared<LongSummary>();
    case VALUE_TEXT:
      return std::make_shared<TextValue>();
    case VALUE_TEXT_HASH:
      return std::make_shared<TextHashValue>();
    case VALUE_BLOB:
      return std::make_shared<BlobValue>();
    case VALUE_IP4ADDR:
      return std::make_shared<IP4Value>();
    case VALUE_LIST:
      return std::make_shared<ListValue>();
    case ARRAY_INT:
      return std::make_shared<IntArray>();
    case ARRAY_FLOAT:
      return std::make_shared<FloatArray>();
    case ARRAY_TEXT:
      return std::make_shared<TextArray>();
    case ARRAY_LONG:
      return std::make_shared<LongArray>();
    case VALUE_MAP:
      return std::make_shared<MapValue>();
    case INT_VALUE_MAP:
      return std::make_shared<IntMapValue>();
    default:
      throw UnknownValueError(code);
  }
}

void WriteValue(io::DataOutputX& out, const Value* v) {
  // The static instance keeps the object alive, so the raw pointer stays valid.
  if (v == nullptr) v = NullValue::Instance().get();
  out.WriteByte(v->GetValueType());
  v->Write(out);
}

namespace {

// About what one decoded value occupies: the object, its control block and
// the pointer that holds it; containers bring their tables.
int64_t valueCost(uint8_t code) {
  switch (code) {
    case VALUE_MAP:
    case INT_VALUE_MAP:
    case VALUE_LIST:
      // A list of three numbers is charged 256 + 3 * 64 = 448 in total, since each element passes
      // through ReadValue itself.
      return 256;
    default:
      return 64;
  }
}

}  // namespace

ValuePtr ReadValue(io::DataInputX& in) {
  const uint8_t code = in.ReadByte();
  // Charged before the object exists, so the cost is on the stream's account ahead of the
  // allocation. An unknown code is charged 64 and then throws in CreateValue.
  in.Charge(valueCost(code));
  ValuePtr v = CreateValue(code);
  // If the body throws, the shared pointer frees the half-read value.
  v->Read(in);
  return v;
}

// Writes the same bytes as WriteValue would for this map, so ReadValue can read them too.
void WriteMapValue(io::DataOutputX& out, const MapValue& m) {
  out.WriteByte(VALUE_MAP);
  m.Write(out);
}

std::shared_ptr<MapValue> ReadMapValue(io::DataInputX& in) {
  // The code byte is consumed even when it is not a map, so after a null result the stream stands
  // at the body of the other value.
  if (in.ReadByte() != VALUE_MAP) return nullptr;
  auto m = std::make_shared<MapValue>();
  m->Read(in);
  return m;
}

}  // namespace morvia::value
