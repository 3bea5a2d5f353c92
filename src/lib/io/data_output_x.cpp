/*
 * Encodes values into one growing buffer in the layout DataInputX decodes. The writes end in
 * append, which enlarges the storage when needed and advances used_ and written_. Decimals and
 * blob lengths pick the shortest form their format offers. WriteSecureHeader belongs after the
 * body, since it takes everything written so far as the body and shifts it to make room in front.
 */
#include "lib/io/data_output_x.h"

#include <algorithm>
#include <bit>

namespace morvia::io {

template <int N>
DataOutputX& DataOutputX::writeBE(uint64_t v) {
  uint8_t b[N];
  // The highest byte goes first: 300 in two bytes is 01 2C. Bits above N bytes are dropped, which
  // leaves a negative number in N-byte two's complement as long as it fits.
  for (int i = 0; i < N; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
  return append(b, N);
}

void DataOutputX::grow(size_t n) {
  // Doubling keeps many small writes cheap, and the other bound makes sure one large write fits.
  // An empty buffer grows to 64 for 10 bytes; a full one of 64 that needs 200 more grows to 264,
  // not 128.
  buffer_.resize(std::max(buffer_.size() * 2, std::max<size_t>(used_ + n, 64)));
}

Bytes DataOutputX::TakeBytes() {
  // Cut to the written part first, or the spare storage would be handed over as data. written_
  // stays as it is, so Size() keeps counting across this call until Reset().
  buffer_.resize(used_);
  used_ = 0;
  return std::move(buffer_);
}

DataOutputX& DataOutputX::WriteByte(uint8_t v) { return append(&v, 1); }
DataOutputX& DataOutputX::WriteBool(bool v) { return WriteByte(v ? 1 : 0); }
DataOutputX& DataOutputX::WriteShort(int32_t v) { return writeBE<2>(static_cast<uint32_t>(v)); }
DataOutputX& DataOutputX::WriteUShort(uint16_t v) { return writeBE<2>(v); }
DataOutputX& DataOutputX::WriteInt3(int32_t v) { return writeBE<3>(static_cast<uint32_t>(v)); }
DataOutputX& DataOutputX::WriteInt(int32_t v) { return writeBE<4>(static_cast<uint32_t>(v)); }
DataOutputX& DataOutputX::WriteLong5(int64_t v) { return writeBE<5>(static_cast<uint64_t>(v)); }
DataOutputX& DataOutputX::WriteLong(int64_t v) { return writeBE<8>(static_cast<uint64_t>(v)); }
DataOutputX& DataOutputX::WriteFloat(float v) { return writeBE<4>(std::bit_cast<uint32_t>(v)); }
DataOutputX& DataOutputX::WriteDouble(double v) { return writeBE<8>(std::bit_cast<uint64_t>(v)); }

// Picks the smallest length whose signed range holds v, because the reader extends the sign. 300
// is written as 02 01 2C and -1 as 01 FF, while 8388608 needs four bytes, as 80 00 00 would read
// back negative. Past 40 bits the length jumps to 8, since the format has no form for 6 or 7.
DataOutputX& DataOutputX::WriteDecimal(int64_t v) {
  uint8_t b[9];
  int len;
  if (v == 0) {
    len = 0;
  } else if (v >= -128 && v <= 127) {
    len = 1;
  } else if (v >= -32768 && v <= 32767) {
    len = 2;
  } else if (v >= -8388608 && v <= 8388607) {
    len = 3;
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    len = 4;
  } else if (v >= -549755813888LL && v <= 549755813887LL) {
    len = 5;
  } else {
    len = 8;
  }
  b[0] = static_cast<uint8_t>(len);
  const auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < len; ++i) b[1 + i] = static_cast<uint8_t>(u >> (8 * (len - 1 - i)));
  return append(b, 1 + len);
}

// 253 is the largest length that fits the single byte, because 254 and 255 are markers. 253 is FD,
// 254 is FF 00 FE, and 70000 is FE 00 01 11 70.
DataOutputX& DataOutputX::WriteBlobLength(size_t n) {
  if (n == 0) return WriteByte(0);
  if (n <= 253) return WriteByte(static_cast<uint8_t>(n));
  if (n <= 65535) {
    WriteByte(255);
    return WriteUShort(static_cast<uint16_t>(n));
  }
  WriteByte(254);
  return WriteInt(static_cast<int32_t>(n));
}

DataOutputX& DataOutputX::WriteBlob(ByteView v) {
  WriteBlobLength(v.size());
  return append(v.data(), v.size());
}

DataOutputX& DataOutputX::WriteText(std::string_view v) {
  return WriteBlob(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

DataOutputX& DataOutputX::WriteBytes(ByteView v) { return append(v.data(), v.size()); }

DataOutputX& DataOutputX::Write(ByteView v, size_t offset, size_t count) {
  // The caller must keep offset and count within v, as subspan requires it.
  return WriteBytes(v.subspan(offset, count));
}

DataOutputX& DataOutputX::WriteIntBytes(ByteView v) {
  WriteInt(static_cast<int32_t>(v.size()));
  return WriteBytes(v);
}

DataOutputX& DataOutputX::WriteShortBytes(ByteView v) {
  // ReadShortBytes takes this prefix as unsigned, so v may hold up to 65535 bytes.
  WriteShort(static_cast<int32_t>(v.size()));
  return WriteBytes(v);
}

DataOutputX& DataOutputX::WriteTextShortLength(std::string_view v) {
  return WriteShortBytes(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
}

DataOutputX& DataOutputX::WriteShortArray(const std::vector<int16_t>& v) {
  // Unlike a byte length, the count is read back as signed, so an array must stay within 32767
  // elements. The same holds for the other array writers below.
  WriteShort(static_cast<int32_t>(v.size()));
  for (auto x : v) WriteShort(x);
  return *this;
}

DataOutputX& DataOutputX::WriteIntArray(const std::vector<int32_t>& v) {
  WriteShort(static_cast<int32_t>(v.size()));
  for (auto x : v) WriteInt(x);
  return *this;
}

DataOutputX& DataOutputX::WriteLongArray(const std::vector<int64_t>& v) {
  WriteShort(static_cast<int32_t>(v.size()));
  for (auto x : v) WriteLong(x);
  return *this;
}

DataOutputX& DataOutputX::WriteFloatArray(const std::vector<float>& v) {
  WriteShort(static_cast<int32_t>(v.size()));
  for (auto x : v) WriteFloat(x);
  return *this;
}

DataOutputX& DataOutputX::WriteDoubleArray(const std::vector<double>& v) {
  WriteShort(static_cast<int32_t>(v.size()));
  for (auto x : v) WriteDouble(x);
  return *this;
}

DataOutputX& DataOutputX::WriteTextArray(const std::vector<std::string>& v) {
  WriteShort(static_cast<int32_t>(v.size()));
  for (const auto& x : v) WriteText(x);
  return *this;
}

DataOutputX& DataOutputX::WriteSecureHeader(uint8_t netSrc, uint8_t netSrcVer, int64_t pcode, int32_t oid,
                                            int32_t transferKey) {
  // 1 + 1 + 8 + 4 + 4 + 4 bytes, matching the offsets used below.
  constexpr size_t kHeader = 22;
  const size_t body = used_;
  uint8_t h[kHeader];
  const auto put = [&h](size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  };
  h[0] = netSrc;
  h[1] = netSrcVer;
  put(2, static_cast<uint64_t>(pcode), 8);
  put(10, static_cast<uint32_t>(oid), 4);
  put(14, static_cast<uint32_t>(transferKey), 4);
  // The length covers the body alone, without these 22 bytes.
  put(18, static_cast<uint32_t>(body), 4);
  // The body moves once, in place, behind the header.
  if (buffer_.size() < body + kHeader) buffer_.resize(body + kHeader);
  // The two ranges overlap once the body is longer than 22 bytes, so memcpy would not do. The
  // header may be copied in only after this move, as it lands on the body's old place.
  std::memmove(buffer_.data() + kHeader, buffer_.data(), body);
  std::memcpy(buffer_.data(), h, kHeader);
  used_ = body + kHeader;
  // The body was counted when it was written: after a body of 100 bytes, Size() is 222 while the
  // buffer holds 122.
  written_ += static_cast<int64_t>(kHeader + body);
  return *this;
}

}  // namespace morvia::io
