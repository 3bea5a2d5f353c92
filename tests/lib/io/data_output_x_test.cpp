/*
 * Checks the byte layout DataOutputX produces and that DataInputX reads it back. Tests chain
 * writes on one writer, compare the bytes with literal values or feed them to a reader, and often
 * end by checking that nothing is left over. The format is positional, so reads must repeat the
 * order and kinds of the writes. Framing, pre-sizing and the free conversion helpers are covered
 * at the end.
 */
#include "lib/io/data_output_x.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "lib/io/bytes.h"
#include "lib/io/data_input_x.h"

namespace morvia::io {
namespace {

// Takes ints so that values such as 0xFE need no cast at each use; only the low eight bits are
// kept.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// The narrow writes drop high bytes: WriteInt3(0x12345678) gives 34 56 78, and WriteLong5 keeps
// the last five bytes, 44 to 88. The widths add up to 39.
TEST(test_lib_io_output, FixedWidthWritesAreBigEndian) {
  DataOutputX out;
  out.WriteByte(0xAB)
      .WriteBool(true)
      .WriteBool(false)
      .WriteShort(-2)
      .WriteUShort(0xBEEF)
      .WriteInt3(0x12345678)
      .WriteInt(0x01020304)
      .WriteLong5(0x1122334455667788LL)
      .WriteLong(-1)
      .WriteFloat(1.0f)
      .WriteDouble(-2.0);
  EXPECT_EQ(out.ToByteArray(),
            B({0xAB, 1,    0,    0xFF, 0xFE, 0xBE, 0xEF, 0x34, 0x56, 0x78, 1,    2,    3,
               4,    0x44, 0x55, 0x66, 0x77, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
               0xFF, 0x3F, 0x80, 0,    0,    0xC0, 0,    0,    0,    0,    0,    0,    0}));
  EXPECT_EQ(out.Size(), 39);
}

// A decimal is a length byte followed by that many signed big-endian bytes, and zero is the length
// byte alone. The rows sit on the edges: 127 fits one byte but 128 needs two, as the top bit is
// the sign, and -128 still fits one. After five bytes, which end at 549755813887, the writer goes
// straight to eight.
TEST(test_lib_io_output, DecimalPicksShortestFormAndRoundTrips) {
  struct Case {
    int64_t v;
    int len;
  };
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {-1, 1},
                        {127, 1},
                        {128, 2},
                        {-128, 1},
                        {-129, 2},
                        {32767, 2},
                        {32768, 3},
                        {8388607, 3},
                        {8388608, 4},
                        {2147483647, 4},
                        {2147483648LL, 5},
                        {549755813887LL, 5},
                        {549755813888LL, 8},
                        {std::numeric_limits<int64_t>::min(), 8},
                        {-549755813888LL, 5},
                        {-549755813889LL, 8},
                        {std::numeric_limits<int64_t>::max(), 8}};
  for (const auto& c : cases) {
    DataOutputX out;
    out.WriteDecimal(c.v);
    const Bytes b = out.ToByteArray();
    // Stops before b[0] is read if the size is wrong.
    ASSERT_EQ(b.size(), static_cast<size_t>(1 + c.len)) << c.v;
    EXPECT_EQ(b[0], c.len) << c.v;
    DataInputX in(b);
    EXPECT_EQ(in.ReadDecimal(), c.v);
    EXPECT_EQ(in.Available(), 0u);
  }
}

// Lengths up to 253 are their own prefix. FF announces a two-byte length and FE a four-byte one,
// so 254 and 255 cannot stand for themselves: 254 becomes FF 00 FE, and 65536 becomes FE 00 01 00
// 00.
TEST(test_lib_io_output, BlobPrefixesByLength) {
  struct Case {
    size_t n;
    Bytes prefix;
  };
  const Case cases[] = {{0, B({0x00})},
                        {1, B({0x01})},
                        {253, B({0xFD})},
                        {254, B({0xFF, 0x00, 0xFE})},
                        {255, B({0xFF, 0x00, 0xFF})},
                        {65535, B({0xFF, 0xFF, 0xFF})},
                        {65536, B({0xFE, 0x00, 0x01, 0x00, 0x00})}};
  for (const auto& c : cases) {
    Bytes body(c.n);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so a shifted or lost byte shows
    // up.
    for (size_t i = 0; i < c.n; ++i) body[i] = static_cast<uint8_t>(i * 7);
    DataOutputX out;
    out.WriteBlob(body);
    const Bytes b = out.ToByteArray();
    ASSERT_EQ(b.size(), c.prefix.size() + c.n) << c.n;
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), b.begin())) << c.n;
    DataInputX in(b);
    EXPECT_EQ(in.ReadBlob(), body) << c.n;
    EXPECT_EQ(in.Available(), 0u);
  }
}

TEST(test_lib_io_output, TextWritesByteLengthOfUtf8) {
  DataOutputX out;
  out.WriteText("h\xC3\xA9").WriteText("");
  // The prefix counts bytes and not characters: two characters, three bytes.
  EXPECT_EQ(out.ToByteArray(), B({3, 'h', 0xC3, 0xA9, 0}));
  DataInputX in(out.Buffer());
  EXPECT_EQ(in.ReadText(), "h\xC3\xA9");
  EXPECT_EQ(in.ReadText(), "");
}

// The Int forms carry a four-byte length and the Short forms a two-byte one, written even for
// empty input. Write adds no length: offset 1 and count 2 copy just 2 and 3.
TEST(test_lib_io_output, LengthPrefixedForms) {
  DataOutputX out;
  out.WriteIntBytes({})
      .WriteIntBytes(B({9}))
      .WriteShortBytes({})
      .WriteShortBytes(B({8, 7}))
      .WriteTextShortLength("")
      .WriteTextShortLength("ab")
      .Write(B({1, 2, 3, 4}), 1, 2);
  EXPECT_EQ(out.ToByteArray(), B({0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 2, 8, 7, 0, 0, 0, 2, 'a', 'b', 2, 3}));
  DataInputX in(out.Buffer());
  EXPECT_EQ(in.ReadIntBytes(), Bytes{});
  EXPECT_EQ(in.ReadIntBytes(), B({9}));
  EXPECT_EQ(in.ReadShortBytes(), Bytes{});
  EXPECT_EQ(in.ReadShortBytes(), B({8, 7}));
  EXPECT_EQ(in.ReadTextShortLength(), "");
  EXPECT_EQ(in.ReadTextShortLength(), "ab");
}

TEST(test_lib_io_output, ArraysRoundTrip) {
  const std::vector<int16_t> shorts{1, -2, 32767};
  const std::vector<int32_t> ints{-1, 0, 1 << 30};
  const std::vector<int64_t> longs{INT64_MIN, 5};
  const std::vector<float> floats{1.5f, -0.25f};
  const std::vector<double> doubles{3.25, -1e300};
  const std::vector<std::string> texts{"", "x", "yz"};
  DataOutputX out;
  out.WriteShortArray(shorts)
      .WriteIntArray(ints)
      .WriteLongArray(longs)
      .WriteFloatArray(floats)
      .WriteDoubleArray(doubles)
      .WriteTextArray(texts)
      .WriteIntArray({});
  DataInputX in(out.Buffer());
  EXPECT_EQ(in.ReadShortArray(), shorts);
  EXPECT_EQ(in.ReadIntArray(), ints);
  EXPECT_EQ(in.ReadLongArray(), longs);
  EXPECT_EQ(in.ReadFloatArray(), floats);
  EXPECT_EQ(in.ReadDoubleArray(), doubles);
  EXPECT_EQ(in.ReadTextArray(), texts);
  // An empty array still has to be read, since its count takes up room in the stream.
  EXPECT_TRUE(in.ReadIntArray().empty());
  EXPECT_EQ(in.Available(), 0u);
}

// The frame puts 22 bytes before the body: two single bytes, an eight-byte value, two four-byte
// values and the four-byte body length. It is built from what the writer already holds, so the
// body must be written first.
TEST(test_lib_io_output, SecureHeaderWrapsBody) {
  DataOutputX empty;
  empty.WriteSecureHeader(1, 2, 3, 4, 5);
  EXPECT_EQ(empty.ToByteArray(), B({1, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0}));

  DataOutputX out;
  out.WriteShort(0x0A0B).WriteByte(0x0C);
  out.WriteSecureHeader(0xF1, 0xF2, -2, 0x01020304, -1);
  EXPECT_EQ(out.ToByteArray(), B({0xF1, 0xF2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 1,    2,   3,
                                  4,    0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    3,    0x0A, 0x0B, 0x0C}));
  // The running count includes the body once before and once inside the frame.
  EXPECT_EQ(out.Size(), 3 + 25);
  // Writing goes on behind the frame.
  out.WriteByte(0x0D);
  EXPECT_EQ(out.ToByteArray().size(), 26u);
  EXPECT_EQ(out.ToByteArray().back(), 0x0D);

  // A body larger than the storage grown so far still moves intact.
  DataOutputX big;
  for (int i = 0; i < 1000; ++i) big.WriteByte(static_cast<uint8_t>(i));
  big.WriteSecureHeader(0, 0, 0, 0, 0);
  const Bytes framed = big.TakeBytes();
  ASSERT_EQ(framed.size(), 1022u);
  // Bytes 18 to 21 hold the body length, 1000 = 0x03E8, and the body starts at 22.
  EXPECT_EQ(framed[18], 0);
  EXPECT_EQ(framed[20], 0x03);
  EXPECT_EQ(framed[21], 0xE8);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(framed[22 + i], static_cast<uint8_t>(i));
}

// The constructor argument affects storage and not output. The values run from 0 to 999002997 and
// so use decimals of zero, three and four bytes.
TEST(test_lib_io_output, PreSizedWriterMatchesGrowable) {
  DataOutputX a;
  DataOutputX b(1 << 16);
  for (int i = 0; i < 1000; ++i) {
    a.WriteDecimal(i * 1000003LL).WriteText("row");
    b.WriteDecimal(i * 1000003LL).WriteText("row");
  }
  EXPECT_EQ(a.ToByteArray(), b.ToByteArray());
  Bytes taken = b.TakeBytes();
  EXPECT_EQ(taken, a.ToByteArray());
  // TakeBytes hands the content over and leaves the writer empty, unlike ToByteArray.
  EXPECT_TRUE(b.Buffer().empty());
}

TEST(test_lib_io_output, FreeHelpers) {
  EXPECT_EQ(ToBytesDouble(1.0), B({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
  const Bytes b = B({0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE});
  EXPECT_EQ(ToLong(b, 1), -2);
  // Offset 2 leaves seven of the eight bytes needed. The helper throws, whereas DataInputX reads a
  // number cut short as if zeros followed.
  EXPECT_THROW(ToLong(b, 2), std::out_of_range);
}

}  // namespace
}  // namespace morvia::io
