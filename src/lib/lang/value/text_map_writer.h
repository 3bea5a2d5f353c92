// The bytes of a tagged map of texts, written straight from the caller's
// strings: what WriteMapValue writes for a MapValue of TextValues, without
// building one.
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>

#include "lib/io/data_output_x.h"
#include "lib/lang/value/value_type.h"

namespace morvia::value {

class TextMapWriter {
 public:
  // The caller puts exactly count entries, each key once.
  TextMapWriter(io::DataOutputX& out, int64_t count) : out_(out) {
    out_.WriteByte(VALUE_MAP);
    out_.WriteDecimal(count);
  }

  TextMapWriter& Put(std::string_view key, std::string_view text) {
    out_.WriteText(key);
    out_.WriteByte(VALUE_TEXT);
    out_.WriteText(text);
    return *this;
  }
  // The number's decimal text.
  template <class Int>
  TextMapWriter& PutNumber(std::string_view key, Int n) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    return Put(key, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }

 private:
  io::DataOutputX& out_;
};

}  // namespace morvia::value
