#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/io/bytes.h"

namespace morvia::io {

// Big-endian writer of the collector wire format. Every write appends and
// returns the writer so calls chain.
class DataOutputX {
 public:
  DataOutputX() = default;
  // Starts with room for capacity bytes, so a writer of known size never grows.
  explicit DataOutputX(size_t capacity) : buffer_(capacity) {}

  DataOutputX& WriteByte(uint8_t v);
  DataOutputX& WriteBool(bool v);
  DataOutputX& WriteShort(int32_t v);
  DataOutputX& WriteUShort(uint16_t v);
  DataOutputX& WriteInt3(int32_t v);
  DataOutputX& WriteInt(int32_t v);
  DataOutputX& WriteLong5(int64_t v);
  DataOutputX& WriteLong(int64_t v);
  DataOutputX& WriteFloat(float v);
  DataOutputX& WriteDouble(double v);
  DataOutputX& WriteDecimal(int64_t v);
  DataOutputX& WriteBlob(ByteView v);
  // The length prefix of a blob of n bytes; the caller writes the n bytes next.
  DataOutputX& WriteBlobLength(size_t n);
  DataOutputX& WriteText(std::string_view v);
  DataOutputX& WriteBytes(ByteView v);
  DataOutputX& Write(ByteView v, size_t offset, size_t count);
  DataOutputX& WriteIntBytes(ByteView v);
  DataOutputX& WriteShortBytes(ByteView v);
  DataOutputX& WriteTextShortLength(std::string_view v);
  DataOutputX& WriteShortArray(const std::vector<int16_t>& v);
  DataOutputX& WriteIntArray(const std::vector<int32_t>& v);
  DataOutputX& WriteLongArray(const std::vector<int64_t>& v);
  DataOutputX& WriteFloatArray(const std::vector<float>& v);
  DataOutputX& WriteDoubleArray(const std::vector<double>& v);
  DataOutputX& WriteTextArray(const std::vector<std::string>& v);

  // Turns everything written so far into the body of a frame: source, source
  // version, project code, object id, transfer key, body length, body.
  DataOutputX& WriteSecureHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode, int32_t oid,
                                 int32_t transferKey);

  // Bytes appended through the writer; counts a body twice after WriteSecureHeader.
  int64_t Size() const { return written_; }
  Bytes ToByteArray() const {
    return Bytes(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(used_));
  }
  // A view of the bytes; valid until the next write.
  ByteView Buffer() const { return ByteView(buffer_.data(), used_); }
  // Hands the bytes over without a copy; the writer is empty afterwards.
  Bytes TakeBytes();
  // Empties the writer and keeps its storage, so a reused writer stops growing.
  void Reset() {
    used_ = 0;
    written_ = 0;
  }

 private:
  template <int N>
  DataOutputX& writeBE(uint64_t v);
  DataOutputX& append(const uint8_t* p, size_t n) {
    if (n == 0) return *this;  // an empty view may carry no pointer
    if (buffer_.size() - used_ < n) grow(n);
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    written_ += static_cast<int64_t>(n);
    return *this;
  }
  void grow(size_t n);

  // buffer_ is the storage; only the first used_ bytes are written, so small
  // writes are a bounds check and a copy.
  Bytes buffer_;
  size_t used_ = 0;
  int64_t written_ = 0;
};

}  // namespace morvia::io
