/*
 * Reads and writes a tagged table and gives numeric access to its data columns. On the wire the
 * header, format byte, category and tag hash come before two maps, tags and then data. A hash that
 * arrives with a pack is kept in tagHash_, so writing the pack again can reuse it. GetLong and
 * GetFloat share one pattern: find the value, switch on its type code, then cast to the matching
 * class.
 */
#include "lib/lang/pack/tag_count_pack.h"

#include "lib/io/read_error.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/long_summary.h"
#include "lib/lang/value/long_value.h"
#include "lib/lang/value/number.h"
#include "lib/lang/value/value_io.h"

namespace morvia::pack {

namespace {

std::shared_ptr<value::MapValue> readMap(io::DataInputX& in, const char* what) {
  value::ValuePtr v = value::ReadValue(in);
  // The type code must be checked before the cast, because static_pointer_cast does no check of
  // its own. The error names which of the two maps was wrong.
  if (v->GetValueType() != value::VALUE_MAP) {
    throw io::ReadError(fmt::format("TagCountPack {} is not a map: type {}", what, v->GetValueType()));
  }
  return std::static_pointer_cast<value::MapValue>(v);
}

}  // namespace

void TagCountPack::Read(io::DataInputX& in) {
  ReadHeader(in);
  in.ReadByte();  // format byte
  Category = in.ReadText();
  tagHash_ = in.ReadDecimal();
  Tags = readMap(in, "tags");
  Data = readMap(in, "data");
}

void TagCountPack::Write(io::DataOutputX& out) {
  WriteTaggedHead(out, Category, *Tags, tagHash_);
  value::WriteMapValue(out, *Data);
}

// A text column gives 0 even if it spells a number: Put stores a uint8_t 5 as the text "5", so
// GetLong returns 0 for it. A 0 can therefore mean a real zero, a missing name or a non-number.
int64_t TagCountPack::GetLong(const std::string& name) const {
  const auto v = Get(name);
  if (!v) return 0;
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      return static_cast<const value::DecimalValue&>(*v).Val;
    case value::VALUE_DECIMAL_INT:
      return static_cast<const value::IntValue&>(*v).Val;
    case value::VALUE_DECIMAL_LONG:
      return static_cast<const value::LongValue&>(*v).Val;
    case value::VALUE_FLOAT:
      // Goes through DoubleToLong because a plain cast of NaN or an out-of-range number to an
      // integer is undefined in C++.
      return value::DoubleToLong(static_cast<const value::FloatValue&>(*v).Val);
    case value::VALUE_DOUBLE:
      return value::DoubleToLong(static_cast<const value::DoubleValue&>(*v).Val);
    case value::VALUE_DOUBLE_SUMMARY:
    case value::VALUE_LONG_SUMMARY:
      return static_cast<const value::SummaryValue&>(*v).LongAvg();
    default:
      return 0;
  }
}

double TagCountPack::GetFloat(const std::string& name) const {
  const auto v = Get(name);
  if (!v) return 0;
  switch (v->GetValueType()) {
    case value::VALUE_DECIMAL:
      // Beyond 2^53 the cast can round: 9007199254740993 reads as 9007199254740992.
      return static_cast<double>(static_cast<const value::DecimalValue&>(*v).Val);
    case value::VALUE_DECIMAL_INT:
      return static_cast<const value::IntValue&>(*v).Val;
    case value::VALUE_DECIMAL_LONG:
      return static_cast<double>(static_cast<const value::LongValue&>(*v).Val);
    case value::VALUE_FLOAT:
      return static_cast<const value::FloatValue&>(*v).Val;
    case value::VALUE_DOUBLE:
      return static_cast<const value::DoubleValue&>(*v).Val;
    case value::VALUE_DOUBLE_SUMMARY:
    case value::VALUE_LONG_SUMMARY:
      return static_cast<const value::SummaryValue&>(*v).DoubleAvg();
    default:
      return 0;
  }
}

}  // namespace morvia::pack
