/*
 * Decodes the wire format's numbers, blobs, texts and arrays from a byte buffer or a connection.
 * Fixed-size reads go through read(), which counts the request in offset_ and passes it to the
 * memory or the connection path; the bytes are then assembled into a value. Reads with a declared
 * length pass readBytes first, which judges the length before allocating. Nothing is rewound when
 * a read throws, so a reader that has failed partway through a value cannot pick up at the next
 * one.
 */
#include "lib/io/data_input_x.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/io/read_error.h"
#include "lib/io/zero_filled.h"

namespace morvia::io {

namespace {
constexpr const char* kEOF = "EOF";

std::string asText(Bytes&& b) { return std::string(b.begin(), b.end()); }
}  // namespace

// The size comes from data_, since bytes has already been moved from; this relies on data_ being
// declared before budget_. A 1000-byte source gets 1048576 + 64000 = 1112576, and the cap takes
// over from 2080768 bytes on.
DataInputX::DataInputX(Bytes bytes)
    : data_(std::move(bytes)),
      budget_(std::min<int64_t>(kDecodeBudgetMax,
                                kDecodeBudgetBase + kDecodeBudgetPerByte * static_cast<int64_t>(data_.size()))) {}

void DataInputX::Charge(int64_t bytes) {
  // A negative budget means unlimited, which is what a reader on a connection keeps from the
  // field's default.
  if (budget_ < 0) return;
  budget_ -= bytes;
  if (budget_ < 0) {
    // Left negative, the budget would look unlimited to the next Charge. At 0, a further positive
    // charge throws again. Spending the budget down to exactly 0 is still allowed.
    budget_ = 0;
    throw ReadError(fmt::format("MV003-02 Read Error decode budget exceeded after {} bytes", pos_));
  }
}

DataInputX::NestingGuard::NestingGuard(DataInputX& in) : in_(in) {
  // The check must come before the increment: a constructor that throws gets no destructor call,
  // so a depth raised first would never be lowered. 128 guards can be alive at once and the 129th
  // throws.
  if (in_.depth_ >= kMaxNesting) {
    throw ReadError(fmt::format("read nesting is too deep max:{}", kMaxNesting));
  }
  ++in_.depth_;
}

void DataInputX::read(uint8_t* dst, int64_t n) {
  // Counted before the attempt, so that Offset() includes a read that then throws.
  offset_ += n;
  if (conn_) {
    readConnection(dst, n);
  } else {
    readMemory(dst, n);
  }
}

void DataInputX::readMemory(uint8_t* dst, int64_t n) {
  if (n <= 0) return;
  // pos_ never passes data_.size(), so this subtraction cannot wrap.
  const size_t left = data_.size() - pos_;
  if (left == 0) throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, kEOF));
  if (static_cast<uint64_t>(n) <= left) {
    std::memcpy(dst, data_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return;
  }
  // A number cut short by the end of the source reads as if zeros followed;
  // only fixed-size reads of a few bytes get here.
  std::memcpy(dst, data_.data() + pos_, left);
  // With only 01 02 left, ReadInt sees 01 02 00 00 and returns 16908288. The source is then used
  // up, and the next read of a byte or more throws.
  std::memset(dst + left, 0, static_cast<size_t>(n) - left);
  pos_ = data_.size();
}

void DataInputX::readConnection(uint8_t* dst, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    std::string err;
    // One call may deliver fewer bytes than asked for, so the loop continues behind what has
    // arrived. If the stream ends midway, dst is partly filled when the error is thrown.
    const size_t r = conn_->Read(dst + got, static_cast<size_t>(n - got), &err);
    if (r == 0) {
      throw ReadError(
          fmt::format("MV003 Read Error size={}, left={}, elapsed={}, err={},", n, n - got, got, err));
    }
    got += static_cast<int64_t>(r);
  }
}

Bytes DataInputX::ReadBytes(int64_t n) { return readBytes(n, kMaxReadSize); }

// Every refusal here happens before the buffer is allocated, so a declared length alone costs no
// memory. Unlike the number reads, a body is never padded with zeros.
Bytes DataInputX::readBytes(int64_t n, int64_t limit) {
  if (n < 0) {
    offset_ += n;
    throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, "negative size"));
  }
  if (n == 0) return {};
  // The limit by itself stops only a connection. Asking for 9 MiB under the default 8 MiB limit
  // fails there, but succeeds in memory when the source really holds 9 MiB.
  if (n > limit && (conn_ || static_cast<uint64_t>(n) > Available())) {
    offset_ += n;
    if (conn_) {
      throw ReadError(fmt::format("MV003 Read Error size={}, left={}, elapsed={}, err={},", n, n, 0,
                                  "size over the frame limit"));
    }
    throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, kEOF));
  }
  // An array longer than what the source still holds is not in it: padding it
  // with zeros would let a declared length allocate what no byte backs.
  if (!conn_ && static_cast<uint64_t>(n) > Available()) {
    offset_ += n;
    throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, kEOF));
  }
  Bytes out(static_cast<size_t>(n));
  read(out.data(), n);
  return out;
}

template <int N>
uint64_t DataInputX::readBE() {
  uint8_t b[N];
  read(b, N);
  uint64_t v = 0;
  // Each step moves the earlier bytes up by one place: 01 2C becomes 1, then 256 + 44 = 300.
  for (int i = 0; i < N; ++i) v = (v << 8) | b[i];
  return v;
}

uint8_t DataInputX::ReadByte() { return static_cast<uint8_t>(readBE<1>()); }
// Only the byte 1 is true; 2 or 255 reads as false.
bool DataInputX::ReadBool() { return ReadByte() == 1; }
int16_t DataInputX::ReadShort() { return static_cast<int16_t>(readBE<2>()); }
uint16_t DataInputX::ReadUShort() { return static_cast<uint16_t>(readBE<2>()); }

int16_t DataInputX::ReadShortLittle() {
  uint8_t b[2];
  read(b, 2);
  // The low byte comes first here: 2C 01 is 300.
  return static_cast<int16_t>(b[0] | (b[1] << 8));
}

// Reads big-endian despite the name; peers that use it expect exactly that.
uint16_t DataInputX::ReadUnsignedShortLittle() { return ReadUShort(); }

int32_t DataInputX::ReadInt3() {
  const auto v = static_cast<uint32_t>(readBE<3>());
  // Moving the 24 bits to the top puts their sign bit in bit 31, and the arithmetic shift back
  // copies it down. FF FF FE becomes FFFFFE00 and then -2.
  return static_cast<int32_t>(v << 8) >> 8;
}

int32_t DataInputX::ReadInt() { return static_cast<int32_t>(readBE<4>()); }
uint32_t DataInputX::ReadUnsignedInt() { return static_cast<uint32_t>(readBE<4>()); }

uint32_t DataInputX::ReadUintLittle() {
  uint8_t b[4];
  read(b, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

int32_t DataInputX::ReadIntLittle() { return static_cast<int32_t>(ReadUintLittle()); }

int64_t DataInputX::ReadLong5() {
  const uint64_t v = readBE<5>();
  // The same sign extension for 40 bits: shifting by 24 puts bit 39 into bit 63 and back, so five
  // FF bytes give -1.
  return static_cast<int64_t>(v << 24) >> 24;
}

int64_t DataInputX::ReadLong() { return static_cast<int64_t>(readBE<8>()); }
float DataInputX::ReadFloat() { return std::bit_cast<float>(static_cast<uint32_t>(readBE<4>())); }
double DataInputX::ReadDouble() { return std::bit_cast<double>(readBE<8>()); }

// The first byte tells how many value bytes follow: 02 01 2C is 300, and a lone 00 is 0.
int64_t DataInputX::ReadDecimal() { return ReadDecimalLen(ReadByte()); }

int64_t DataInputX::ReadDecimalLen(int len) {
  switch (len) {
    case 0:
      return 0;
    case 1:
      // The cast to a signed byte matters: FF must give -1, not 255.
      return static_cast<int8_t>(ReadByte());
    case 2:
      return ReadShort();
    case 3:
      return ReadInt3();
    case 4:
      return ReadInt();
    case 5:
      return ReadLong5();
    // Any length outside 0 to 5 takes eight bytes, so 6 and 7 do not mean six or seven bytes.
    // WriteDecimal produces only 8 from this group.
    default:
      return ReadLong();
  }
}

namespace {
// The length in front of a blob's body.
int64_t blobLength(DataInputX& in) {
  // Values 0 to 253 are the length itself, 255 announces a two-byte length and 254 a four-byte
  // one. FF 01 2C therefore means 300 bytes.
  const uint8_t b = in.ReadByte();
  switch (b) {
    case 254: {
      const int32_t n = in.ReadInt();
      if (n < 0) {
        throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, "negative size"));
      }
      return n;
    }
    case 255:
      return in.ReadUnsignedShort();
    default:
      return b;
  }
}
}  // namespace

Bytes DataInputX::ReadBlob() { return ReadBytes(blobLength(*this)); }

Bytes ReadBlobZeroFilled(DataInputX& in) {
  const int64_t n = blobLength(in);
  if (n == 0) return {};
  const auto have = static_cast<int64_t>(in.Available());
  // With 3 bytes left and a declared length of 10, the result is those 3 bytes and 7 zeros. A
  // source with nothing left throws instead, and so does a connection, for which Available() is 0.
  if (have == 0 || n > std::max<int64_t>(have, kMaxReadSize)) {
    throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, kEOF));
  }
  Bytes out = in.ReadBytes(std::min(n, have));
  out.resize(static_cast<size_t>(n), 0);
  return out;
}

std::string DataInputX::ReadText() { return asText(ReadBlob()); }

std::string DataInputX::ReadTextShortLength() {
  // This prefix is a plain two-byte length, not the variable one of ReadText, so the two formats
  // cannot be swapped.
  const uint16_t n = ReadUShort();
  if (n == 0) return {};
  return asText(ReadBytes(n));
}

Bytes DataInputX::ReadIntBytes() {
  const int32_t n = ReadInt();
  if (n < 0) throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, "negative size"));
  return ReadBytes(n);
}

Bytes DataInputX::ReadIntBytesLimit(int32_t max) {
  const int32_t n = ReadInt();
  // Refused before the body is read or room is made for it.
  if (n < 0 || n > max) throw ReadError(fmt::format("read byte is overflowed max:{} len: {}", max, n));
  // The caller's own limit holds, above the default one too.
  return readBytes(n, std::max<int64_t>(max, kMaxReadSize));
}

Bytes DataInputX::ReadShortBytes() { return ReadBytes(ReadUShort()); }

// The count is a signed 16-bit number, so an array holds at most 32767 elements. Zero is valid and
// gives an empty array.
int32_t DataInputX::readCount() {
  const int16_t n = ReadShort();
  if (n < 0) throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, "negative count"));
  return n;
}

size_t DataInputX::reserveFor(int64_t count, size_t minSize) const {
  if (count <= 0) return 0;
  // A declared count must not decide the allocation by itself. The extra 1 covers a last number
  // that is cut short and zero-padded: 10 bytes left hold two 4-byte ints and part of a third.
  // This caps only the reservation; the vector still grows if more elements arrive. minSize must
  // not be 0.
  const size_t cap = conn_ ? 4096 : Available() / minSize + 1;
  return std::min(static_cast<size_t>(count), cap);
}

namespace {
template <class T, class Fn>
std::vector<T> readArray(int32_t n, size_t reserve, Fn&& one) {
  std::vector<T> out;
  out.reserve(reserve);
  // If the source runs out here, the exception discards the elements read so far.
  for (int32_t i = 0; i < n; ++i) out.push_back(one());
  return out;
}
}  // namespace

std::vector<int16_t> DataInputX::ReadShortArray() {
  // The count has to be taken off first, because reserveFor measures what is left behind it.
  const int32_t n = readCount();
  return readArray<int16_t>(n, reserveFor(n, 2), [this] { return ReadShort(); });
}

std::vector<int32_t> DataInputX::ReadIntArray() {
  const int32_t n = readCount();
  return readArray<int32_t>(n, reserveFor(n, 4), [this] { return ReadInt(); });
}

std::vector<int64_t> DataInputX::ReadLongArray() {
  const int32_t n = readCount();
  return readArray<int64_t>(n, reserveFor(n, 8), [this] { return ReadLong(); });
}

std::vector<float> DataInputX::ReadFloatArray() {
  const int32_t n = readCount();
  return readArray<float>(n, reserveFor(n, 4), [this] { return ReadFloat(); });
}

std::vector<double> DataInputX::ReadDoubleArray() {
  const int32_t n = readCount();
  return readArray<double>(n, reserveFor(n, 8), [this] { return ReadDouble(); });
}

std::vector<std::string> DataInputX::ReadTextArray() {
  const int32_t n = readCount();
  return readArray<std::string>(n, reserveFor(n, 1), [this] { return ReadText(); });
}

std::vector<int64_t> DataInputX::ReadDecimalArray() {
  const int64_t n = ReadDecimal();
  if (n < 0) throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, "negative count"));
  std::vector<int64_t> out;
  // A decimal takes at least its length byte, hence a minimum size of 1.
  out.reserve(reserveFor(n, 1));
  for (int64_t i = 0; i < n; ++i) out.push_back(ReadDecimal());
  return out;
}

std::vector<int32_t> DataInputX::ReadDecimalArrayInt() {
  const int64_t n = ReadDecimal();
  if (n < 0) throw ReadError(fmt::format("MV003-01 Read Error size={}, err={}, ", n, "negative count"));
  std::vector<int32_t> out;
  out.reserve(reserveFor(n, 1));
  for (int64_t i = 0; i < n; ++i) out.push_back(static_cast<int32_t>(ReadDecimal()));
  return out;
}

}  // namespace morvia::io
