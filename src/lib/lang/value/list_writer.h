// The cells of a list written straight into bytes as they come: what a
// ListValue of the same values writes, without one object per cell. Column
// reports of thousands of rows are built this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/io/data_output_x.h"
#include "lib/lang/value/value_type.h"

namespace morvia::value {

class ListWriter {
 public:
  void Text(std::string_view s) {
    cells_.WriteByte(VALUE_TEXT).WriteText(s);
    ++count_;
  }
  void Int(int32_t v) {
    cells_.WriteByte(VALUE_DECIMAL_INT).WriteInt(v);
    ++count_;
  }
  void Decimal(int64_t v) {
    cells_.WriteByte(VALUE_DECIMAL).WriteDecimal(v);
    ++count_;
  }
  void Float(float v) {
    cells_.WriteByte(VALUE_FLOAT).WriteFloat(v);
    ++count_;
  }
  void Double(double v) {
    cells_.WriteByte(VALUE_DOUBLE).WriteDouble(v);
    ++count_;
  }
  void Null() {
    cells_.WriteByte(VALUE_NULL);
    ++count_;
  }
  // A blob cell of n bytes: the returned writer takes exactly n bytes next.
  io::DataOutputX& Blob(size_t n) {
    cells_.WriteByte(VALUE_BLOB).WriteBlobLength(n);
    ++count_;
    return cells_;
  }

  int64_t Count() const { return count_; }
  // The bytes of the cells so far.
  size_t Size() const { return cells_.Buffer().size(); }
  // The tagged list: its type code, the cell count, the cells.
  void WriteTo(io::DataOutputX& out) const {
    out.WriteByte(VALUE_LIST).WriteDecimal(count_).WriteBytes(cells_.Buffer());
  }
  // Empties the list and keeps its storage for the next one.
  void Clear() {
    cells_.Reset();
    count_ = 0;
  }

 private:
  io::DataOutputX cells_;
  int64_t count_ = 0;
};

}  // namespace morvia::value
