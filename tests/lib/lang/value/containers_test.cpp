/*
 * Exercises MapValue, ListValue and IntMapValue, as containers in memory and as serialized bytes.
 * The maps remember the order in which keys were first put, and that order shows in Keys, in the
 * text form and on the wire. Elements are held by shared pointer, so a change to one is seen
 * through each container that holds it. Typed getters return a default when the element is of
 * another class.
 */
#include <gtest/gtest.h>

#include "lib/lang/value/bool_value.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_map_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/map_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_io.h"
#include "lib/lang/value/value_test_util.h"

namespace morvia::value {
namespace {

using testing::B;
using testing::FromBytes;
using testing::Tagged;

TEST(test_lib_lang_value_map, KeepsFirstPutOrder) {
  auto m = std::make_shared<MapValue>();
  m->PutLong("b", 1);
  m->PutLong("a", 2);
  // Putting b again replaces its value but keeps its place before a.
  m->PutLong("b", 3);
  EXPECT_EQ(m->Keys(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m->GetLong("b"), 3);
  EXPECT_EQ(Tagged(m), B({0x50, 0x01, 0x02, 0x01, 'b', 0x14, 0x01, 0x03, 0x01, 'a', 0x14, 0x01, 0x02}));
  EXPECT_EQ(m->ToString(), "{b=3,a=2}");
}

// The input announces three entries, x, y and x again. They collapse into two keys: x stays first
// and takes the later value, 9.
TEST(test_lib_lang_value_map, ReadOfRepeatedKeyKeepsFirstPlaceAndLastValue) {
  auto v = FromBytes(
      B({0x50, 0x01, 0x03, 0x01, 'x', 0x14, 0x01, 0x01, 0x01, 'y', 0x00, 0x01, 'x', 0x14, 0x01, 0x09}));
  const auto& m = static_cast<const MapValue&>(*v);
  EXPECT_EQ(m.Keys(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(m.GetLong("x"), 9);
}

TEST(test_lib_lang_value_map, TypedGettersOnlyAnswerTheirOwnClass) {
  MapValue m;
  m.Put("int", std::make_shared<IntValue>(5));
  m.Put("dec", std::make_shared<DecimalValue>(6));
  m.Put("flt", std::make_shared<FloatValue>(1.5f));
  m.Put("yes", std::make_shared<BoolValue>(true));
  m.PutString("txt", "t");
  // GetLong answers for DecimalValue but not for IntValue, so the stored 5 reads as 0.
  // TagCountPack::GetLong is wider and would convert it.
  EXPECT_EQ(m.GetLong("int"), 0);
  EXPECT_EQ(m.GetLong("dec"), 6);
  EXPECT_EQ(m.GetLong("txt"), 0);
  EXPECT_EQ(m.GetLong("missing"), 0);
  EXPECT_EQ(m.GetFloat("flt"), 1.5f);
  EXPECT_EQ(m.GetFloat("dec"), 0.0f);
  EXPECT_TRUE(m.GetBool("yes"));
  EXPECT_FALSE(m.GetBool("txt"));
  EXPECT_EQ(m.GetString("txt"), "t");
  EXPECT_EQ(m.GetString("dec"), "");
  EXPECT_EQ(m.Get("missing"), nullptr);
  EXPECT_TRUE(m.ContainsKey("flt"));
  EXPECT_EQ(m.Size(), 5u);
  m.Clear();
  EXPECT_TRUE(m.IsEmpty());
}

TEST(test_lib_lang_value_map, SharedValuesAppearInBothContainers) {
  auto text = std::make_shared<TextValue>("v");
  MapValue a, b;
  a.Put("k", text);
  b.Put("k", text);
  // Changes the one object both maps point to, since Put doesn't copy it.
  text->Val = "w";
  EXPECT_EQ(a.GetString("k"), "w");
  EXPECT_EQ(b.GetString("k"), "w");
}

TEST(test_lib_lang_value_list, Operations) {
  ListValue l;
  l.AddString("a");
  l.AddLong(7);
  l.Add(std::make_shared<BoolValue>(true));
  EXPECT_EQ(l.Size(), 3u);
  EXPECT_EQ(l.GetString(0), "a");
  EXPECT_EQ(l.GetString(1), "");
  EXPECT_TRUE(l.GetBool(2));
  EXPECT_FALSE(l.GetBool(0));
  l.Set(1, std::make_shared<TextValue>("b"));
  EXPECT_EQ(l.GetString(1), "b");
  // Valid indexes are 0 to 2. A bad index throws, whereas an element of the wrong class merely
  // yields the getter's default.
  EXPECT_THROW(l.Get(3), std::out_of_range);
  EXPECT_THROW(l.Set(3, nullptr), std::out_of_range);
  EXPECT_EQ(l.ToString(), "[a,b,true]");
  l.Clear();
  EXPECT_EQ(l.Size(), 0u);
}

// Read adds to what the list already holds, so a caller that wants just the new content needs an
// empty list. A count of 0 is the single byte 0x00 and leaves the list as it was.
TEST(test_lib_lang_value_list, ReadAppendsAndZeroCountLeavesContent) {
  ListValue l;
  l.AddString("kept");
  io::DataInputX zero(B({0x00}));
  l.Read(zero);
  EXPECT_EQ(l.Size(), 1u);
  // Two elements follow the count: decimal 4, which lands at index 1 behind "kept", and a null.
  io::DataInputX two(B({0x01, 0x02, 0x14, 0x01, 0x04, 0x00}));
  l.Read(two);
  ASSERT_EQ(l.Size(), 3u);
  EXPECT_EQ(l.GetString(0), "kept");
  EXPECT_EQ(l.Get(1)->ToString(), "4");
}

TEST(test_lib_lang_value_intmap, OperationsAndTaggedWrite) {
  IntMapValue m;
  m.PutString(3, "c");
  m.PutLong(-1, 5);
  // The new list is already in the map when NewList returns it, so it can be filled through the
  // returned pointer.
  m.NewList(9)->AddLong(1);
  m.PutString(3, "C");
  EXPECT_EQ(m.Keys(), (std::vector<int32_t>{3, -1, 9}));
  EXPECT_EQ(m.GetString(3), "C");
  EXPECT_FALSE(m.GetBool(3));
  io::DataOutputX out;
  m.WriteValue(out);
  // Keys are fixed four-byte big-endian integers without a type byte, so -1 is four times 0xFF.
  // Key 3 was put twice but appears once, in its first place and with the later text.
  EXPECT_EQ(out.ToByteArray(), B({0x51, 0x01, 0x03, 0, 0, 0, 3, 0x32, 0x01, 'C',  0xFF, 0xFF, 0xFF, 0xFF,
                                  0x14, 0x01, 0x05, 0, 0, 0, 9, 0x46, 0x01, 0x01, 0x14, 0x01, 0x01}));
  auto back = FromBytes(out.ToByteArray());
  EXPECT_TRUE(back->Equals(&m));
  EXPECT_EQ(back->ToString(), "{3=C,-1=5,9=[1]}");
}

}  // namespace
}  // namespace morvia::value
