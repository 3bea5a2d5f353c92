/*
 * Tests the tagged form of values, in which a type byte selects the class and the class reads its
 * own body. WriteValue and ReadValue are checked against literal bytes, and then with a map that
 * holds many kinds at once. The remaining tests cover the edges: default values made by code,
 * unknown codes, null pointers, cut-off input and deep nesting. Bad input has to end in
 * io::ReadError, whatever count or length it claims.
 */
#include "lib/lang/value/value_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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
#include "lib/lang/value/map_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_hash_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_test_util.h"

namespace morvia::value {
namespace {

using testing::B;
using testing::FromBytes;
using testing::Tagged;

TEST(test_lib_lang_value_io, KnownByteForms) {
  auto oneMap = std::make_shared<MapValue>();
  oneMap->Put("a", std::make_shared<DecimalValue>(5));
  auto nested = std::make_shared<ListValue>();
  nested->Add(std::make_shared<ListValue>());
  struct Case {
    ValuePtr v;
    io::Bytes bytes;
  };
  // Decimals carry their length, so 0 is just a zero length, while an int takes four bytes even
  // for 1. Container counts use the decimal form too, which is why one entry is 0x01 0x01 and an
  // empty container is a single 0x00.
  const Case cases[] = {
      {std::make_shared<TextValue>("abc"), B({0x32, 0x03, 0x61, 0x62, 0x63})},
      {std::make_shared<DecimalValue>(0), B({0x14, 0x00})},
      {std::make_shared<IntValue>(1), B({0x15, 0, 0, 0, 1})},
      {NullValue::Instance(), B({0x00})},
      {std::make_shared<MapValue>(), B({0x50, 0x00})},
      {oneMap, B({0x50, 0x01, 0x01, 0x01, 0x61, 0x14, 0x01, 0x05})},
      {std::make_shared<ListValue>(), B({0x46, 0x00})},
      {nested, B({0x46, 0x01, 0x01, 0x46, 0x00})},
      {std::make_shared<IP4Value>(std::array<uint8_t, 4>{10, 0, 0, 1}), B({0x3D, 10, 0, 0, 1})},
      {std::make_shared<BoolValue>(true), B({0x0A, 0x01})},
  };
  // Both directions are checked against the same literal, so an error shared by writer and reader
  // can't cancel itself out.
  for (const auto& c : cases) {
    EXPECT_EQ(Tagged(c.v), c.bytes) << c.v->ToString();
    EXPECT_TRUE(FromBytes(c.bytes)->Equals(c.v.get())) << c.v->ToString();
  }
}

// Collects values chosen for their edges: the smallest int64 needs all eight decimal bytes, the
// 300-byte blob exceeds a one-byte length, and the text has a two-byte UTF-8 character.
ValuePtr everyKind() {
  auto m = std::make_shared<MapValue>();
  m->Put("null", NullValue::Instance());
  m->Put("bool", std::make_shared<BoolValue>(true));
  m->Put("dec", std::make_shared<DecimalValue>(std::numeric_limits<int64_t>::min()));
  m->Put("int", std::make_shared<IntValue>(-7));
  m->Put("long", std::make_shared<LongValue>(1LL << 40));
  m->Put("float", std::make_shared<FloatValue>(1.25f));
  m->Put("double", std::make_shared<DoubleValue>(-2.5e-300));
  auto ds = std::make_shared<DoubleSummary>();
  ds->Sum = 3.5, ds->Count = 2, ds->Min = 1, ds->Max = 2.5;
  m->Put("dsum", ds);
  auto ls = std::make_shared<LongSummary>();
  ls->Sum = 10, ls->Count = 3, ls->Min = -1, ls->Max = 9;
  m->Put("lsum", ls);
  m->Put("text", std::make_shared<TextValue>("h\xC3\xA9llo"));
  m->Put("hash", std::make_shared<TextHashValue>(0x7EADBEEF));
  m->Put("blob", std::make_shared<BlobValue>(io::Bytes(300, 0xAB)));
  m->Put("ip4", std::make_shared<IP4Value>(std::array<uint8_t, 4>{192, 168, 0, 9}));
  m->Put("ints", std::make_shared<IntArray>(std::vector<int32_t>{1, -2}));
  m->Put("floats", std::make_shared<FloatArray>(std::vector<float>{0.5f}));
  m->Put("texts", std::make_shared<TextArray>(std::vector<std::string>{"a", ""}));
  m->Put("longs", std::make_shared<LongArray>(std::vector<int64_t>{INT64_MAX}));
  auto l = m->NewList("list");
  l->AddString("x");
  l->AddLong(42);
  auto im = std::make_shared<IntMapValue>();
  im->PutString(-5, "neg");
  // The same blob object sits in the outer map and in this nested one.
  im->Put(7, m->Get("blob"));
  m->Put("intmap", im);
  return m;
}

TEST(test_lib_lang_value_io, EveryKindRoundTrips) {
  const ValuePtr m = everyKind();
  const io::Bytes bytes = Tagged(m);
  io::DataInputX in(bytes);
  const ValuePtr back = ReadValue(in);
  EXPECT_EQ(in.Available(), 0u);
  // Guards the static_cast below, which would be undefined behavior on another class.
  ASSERT_EQ(back->GetValueType(), VALUE_MAP);
  const auto& bm = static_cast<const MapValue&>(*back);
  const auto& om = static_cast<const MapValue&>(*m);
  EXPECT_EQ(bm.Keys(), om.Keys());
  for (const auto& key : om.Keys()) {
    EXPECT_EQ(bm.Get(key)->GetValueType(), om.Get(key)->GetValueType()) << key;
    // Comparing bytes is stricter than Equals, which for summaries ignores Min and Max.
    EXPECT_EQ(Tagged(bm.Get(key)), Tagged(om.Get(key))) << key;
  }
  // Summaries are equal by sum and count, so compare their bodies too.
  EXPECT_EQ(bm.Get("dsum")->ToString(), "{sum=3.5,count=2,min=1,max=2.5}");
  EXPECT_EQ(Tagged(back), bytes);
}

TEST(test_lib_lang_value_io, CreateValueGivesEmptyValues) {
  EXPECT_EQ(CreateValue(VALUE_NULL), NullValue::Instance());
  EXPECT_EQ(Tagged(CreateValue(VALUE_IP4ADDR)), B({0x3D, 0, 0, 0, 0}));
  EXPECT_EQ(Tagged(CreateValue(VALUE_TEXT)), B({0x32, 0}));
  // An array has a fixed two-byte count, so an empty one still takes two zeros after its type
  // byte.
  EXPECT_EQ(Tagged(CreateValue(ARRAY_LONG)), B({0x4A, 0, 0}));
  // One type byte plus a 28-byte body: sum, min and max with 8 bytes each and a count with 4.
  io::Bytes emptySummary(29, 0);
  emptySummary[0] = 0x2E;
  EXPECT_EQ(Tagged(CreateValue(VALUE_LONG_SUMMARY)), emptySummary);
}

TEST(test_lib_lang_value_io, UnknownCodesAreRefused) {
  struct Case {
    int code;
    const char* msg;
  };
  // The message ends in the code as a character: 0x2F is a slash, and 0xFF becomes U+00FF, which
  // takes two bytes in UTF-8.
  const Case cases[] = {
      {0x2F, "unknown value : /"}, {1, "unknown value : \x01"}, {0xFF, "unknown value : \xC3\xBF"}};
  for (const auto& c : cases) {
    try {
      FromBytes(B({c.code, 0, 0, 0}));
      // Reached just when no exception was thrown, so silent acceptance counts as a failure.
      ADD_FAILURE() << c.code;
    } catch (const io::ReadError& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
}

TEST(test_lib_lang_value_io, ReadMapValueRefusesOtherKinds) {
  io::DataInputX in(B({0x46, 0x00, 0x50, 0x00}));
  EXPECT_EQ(ReadMapValue(in), nullptr);
  // The body of the refused value stays in the stream; this byte is the count of the empty list. A
  // null has no body, so after a refused null the stream is already at the next field.
  EXPECT_EQ(in.ReadByte(), 0x00);  // only the type byte was taken
  io::DataInputX map(B({0x50, 0x01, 0x01, 0x01, 'k', 0x00}));
  auto m = ReadMapValue(map);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Get("k"), NullValue::Instance());
}

TEST(test_lib_lang_value_io, NullPointersTravelAsNull) {
  io::DataOutputX out;
  // An empty pointer is written as the null type byte, and a list replaces it with the shared
  // NullValue when it is added. Code that walks a list filled this way gets an object to call.
  WriteValue(out, ValuePtr());
  EXPECT_EQ(out.ToByteArray(), B({0x00}));
  ListValue l;
  l.Add(nullptr);
  EXPECT_EQ(l.Get(0), NullValue::Instance());
}

// The counts and lengths here promise far more than the input holds. They can't be used to reserve
// memory up front: reserving room for 2^63-1 elements in a vector would throw std::length_error,
// not the ReadError expected here.
TEST(test_lib_lang_value_io, TruncatedAndHostileInputFails) {
  const io::Bytes cases[] = {
      B({}),                                                                  // nothing at all
      B({0x46, 0x08, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}),  // list of 2^63-1 nulls
      B({0x50, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}),                                // map count with no entries
      B({0x3C, 0xFE, 0x7F, 0xFF, 0xFF, 0xFF}),                                // 2 GiB blob
      B({0x49, 0x7F, 0xFF, 0x01, 'a'}),                                       // text array of 32767
      B({0x51, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x2F}),                    // int map holding code 47
  };
  for (const auto& b : cases) EXPECT_THROW(FromBytes(b), io::ReadError) << ::testing::PrintToString(b);
}

// Each level is a list type byte and a count of one, and an empty list closes the chain, so the
// result holds depth + 1 lists.
io::Bytes nestedLists(int depth) {
  io::Bytes b;
  for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x46, 0x01, 0x01});
  b.insert(b.end(), {0x46, 0x00});
  return b;
}

TEST(test_lib_lang_value_io, NestingIsBounded) {
  // 128 lists nest fine; far deeper input fails instead of exhausting the stack.
  EXPECT_NO_THROW(FromBytes(nestedLists(io::DataInputX::kMaxNesting - 1)));
  try {
    FromBytes(nestedLists(100000));
    ADD_FAILURE() << "deep nesting accepted";
  } catch (const io::ReadError& e) {
    EXPECT_STREQ(e.what(), "read nesting is too deep max:128");
  }
  io::Bytes maps;
  // Each group is a map with one entry under an empty key, whose value is the next group. This
  // shows that the reader copes with deep maps as well as deep lists.
  for (int i = 0; i < 100000; ++i) maps.insert(maps.end(), {0x50, 0x01, 0x01, 0x00});
  EXPECT_THROW(FromBytes(maps), io::ReadError);
}

}  // namespace
}  // namespace morvia::value
