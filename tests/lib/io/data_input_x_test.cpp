#include "lib/io/data_input_x.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "lib/io/bytes.h"
#include "lib/io/data_output_x.h"
#include "lib/io/read_error.h"

namespace morvia::io {
namespace {

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ReadError& e) {
    return e.what();
  }
  return "no error";
}

TEST(test_lib_io_input, SignExtensionAndByteOrder) {
  DataInputX in(B({0xFF, 0xFF, 0xFF, 0x80, 0,    0,    0,    0,    0x02, 0x01, 0xFE, 0xFF, 0x01,
                   0x02, 0x03, 0x04, 0xFF, 0xFE, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00}));
  EXPECT_EQ(in.ReadInt3(), -1);
  EXPECT_EQ(in.ReadLong5(), -549755813888LL);
  EXPECT_FALSE(in.ReadBool());          // 02 is not true
  EXPECT_TRUE(in.ReadBool());           // 01
  EXPECT_EQ(in.ReadShortLittle(), -2);  // FE FF
  EXPECT_EQ(in.ReadIntLittle(), 0x04030201);
  EXPECT_EQ(in.ReadUnsignedShortLittle(), 0xFFFE);  // big-endian like ReadUnsignedShort
  EXPECT_EQ(in.ReadByte(), 1);
  EXPECT_EQ(in.ReadUnsignedInt(), 0xFFFFFFFFu);
  EXPECT_EQ(in.ReadShort(), -32768);
  EXPECT_EQ(in.Offset(), 25);
}

TEST(test_lib_io_input, DecimalLengthCodesSixAndUpReadEightBytes) {
  for (int code : {6, 7, 8, 9, 200}) {
    Bytes b = B({code, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD});
    DataInputX in(b);
    EXPECT_EQ(in.ReadDecimal(), -3) << code;
    EXPECT_EQ(in.Available(), 0u);
  }
  DataInputX in(B({0x81, 0x80, 0, 0}));
  EXPECT_EQ(in.ReadDecimalLen(1), -127);
  EXPECT_EQ(in.ReadDecimalLen(3), -8388608);
}

TEST(test_lib_io_input, FloatsRoundTripBitPatterns) {
  DataOutputX out;
  out.WriteFloat(NAN).WriteDouble(-0.0).WriteDouble(INFINITY);
  DataInputX in(out.Buffer());
  EXPECT_TRUE(std::isnan(in.ReadFloat()));
  const double nz = in.ReadDouble();
  EXPECT_TRUE(nz == 0.0 && std::signbit(nz));
  EXPECT_EQ(in.ReadDouble(), INFINITY);
}

TEST(test_lib_io_input, ShortSourceZeroFillsNumbersButNotArrays) {
  // A byte array longer than the rest of the source fails and leaves it as
  // it was; a number cut short reads as if zeros followed.
  DataInputX in(B({0xAA, 0xBB}));
  EXPECT_EQ(errorOf([&] { in.ReadBytes(4); }), "MV003-01 Read Error size=4, err=EOF, ");
  EXPECT_EQ(in.ReadBytes(2), B({0xAA, 0xBB}));
  EXPECT_EQ(in.ReadBytes(0), Bytes{});
  EXPECT_EQ(errorOf([&] { in.ReadByte(); }), "MV003-01 Read Error size=1, err=EOF, ");
  EXPECT_EQ(errorOf([&] { in.ReadBytes(3); }), "MV003-01 Read Error size=3, err=EOF, ");
  EXPECT_EQ(in.Offset(), 10);

  DataInputX ints(B({0x01, 0x02}));
  EXPECT_EQ(ints.ReadInt(), 0x01020000);
  // 13 bytes declaring 5 MB of text: nothing that size is built.
  DataInputX text(B({0xFE, 0x00, 0x51, 0x51, 0x51, 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q', 'Q'}));
  EXPECT_EQ(errorOf([&] { text.ReadText(); }), "MV003-01 Read Error size=5329233, err=EOF, ");
}

TEST(test_lib_io_input, HostileLengthsDoNotAllocate) {
  // A blob claiming 2 GiB, an int-length body beyond the frame limit, and a
  // 4-byte blob length that is negative: each fails instead of allocating.
  EXPECT_EQ(errorOf([] {
              DataInputX(B({0xFE, 0x7F, 0xFF, 0xFF, 0xFF, 1})).ReadBlob();
            }),
            "MV003-01 Read Error size=2147483647, err=EOF, ");
  EXPECT_EQ(errorOf([] {
              DataInputX(B({0x00, 0x80, 0x00, 0x01, 1})).ReadIntBytes();
            }),
            "MV003-01 Read Error size=8388609, err=EOF, ");
  EXPECT_NE(errorOf([] { DataInputX(B({0xFE, 0xFF, 0xFF, 0xFF, 0xFF})).ReadBlob(); }), "no error");
  EXPECT_NE(errorOf([] { DataInputX(B({0xFF, 0xFF, 0xFF, 0xFF})).ReadIntBytes(); }), "no error");
  // Within the limit a length the source does not hold fails too.
  EXPECT_EQ(errorOf([] { DataInputX(B({0x00, 0x80, 0x00, 0x00, 7})).ReadIntBytes(); }),
            "MV003-01 Read Error size=8388608, err=EOF, ");
  // A source that really holds more than the limit is read as it is.
  Bytes big(kMaxReadSize + 10, 3);
  DataInputX bigIn(big);
  EXPECT_EQ(bigIn.ReadBytes(kMaxReadSize + 10).size(), big.size());
}

TEST(test_lib_io_input, IntBytesLimit) {
  DataInputX in(B({0, 0, 0, 3, 1, 2, 3, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(in.ReadIntBytesLimit(3), B({1, 2, 3}));
  EXPECT_EQ(errorOf([&] { in.ReadIntBytesLimit(4); }), "read byte is overflowed max:4 len: 5");
  DataInputX neg(B({0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(errorOf([&] { neg.ReadIntBytesLimit(4); }), "read byte is overflowed max:4 len: -1");
}

TEST(test_lib_io_input, NegativeAndHugeCounts) {
  EXPECT_NE(errorOf([] { DataInputX(B({0xFF, 0xFF})).ReadIntArray(); }), "no error");
  EXPECT_NE(errorOf([] { DataInputX(B({0x01, 0xFF})).ReadDecimalArray(); }), "no error");
  // A count far beyond the data fails once the source runs dry.
  EXPECT_NE(errorOf([] {
              DataInputX(B({0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2})).ReadDecimalArray();
            }),
            "no error");
  EXPECT_NE(errorOf([] { DataInputX(B({0x7F, 0xFF, 0, 0})).ReadTextArray(); }), "no error");
}

TEST(test_lib_io_input, DecimalArrays) {
  DataOutputX out;
  out.WriteDecimal(3).WriteDecimal(1).WriteDecimal(-5000000000LL).WriteDecimal(0);
  DataInputX in(out.Buffer());
  EXPECT_EQ(in.ReadDecimalArray(), (std::vector<int64_t>{1, -5000000000LL, 0}));
  DataInputX trunc(out.Buffer());
  EXPECT_EQ(trunc.ReadDecimalArrayInt(), (std::vector<int32_t>{1, static_cast<int32_t>(-5000000000LL), 0}));
}

TEST(test_lib_io_input, NestingGuardStopsAtLimit) {
  DataInputX in(B({}));
  std::function<int(int)> dive = [&](int d) -> int {
    DataInputX::NestingGuard g(in);
    return d >= 1000 ? d : dive(d + 1);
  };
  EXPECT_EQ(errorOf([&] { dive(1); }), "read nesting is too deep max:128");
  // The guards unwound: the full depth is available again.
  std::function<void(int)> exact = [&](int left) {
    DataInputX::NestingGuard g(in);
    if (left > 1) exact(left - 1);
  };
  EXPECT_NO_THROW(exact(DataInputX::kMaxNesting));
}

}  // namespace
}  // namespace morvia::io
