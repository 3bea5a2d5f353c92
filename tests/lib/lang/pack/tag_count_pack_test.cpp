/*
 * Checks how TagCountPack stores, converts and serializes its tags and data. Tags and Data are two
 * ordered maps written one after the other, with the tag hash in front of them. The hash is
 * computed on the first write and then kept, so the order of tag changes and writes matters. Put
 * picks the stored value class from the argument type, and the number getters convert back from
 * several classes. The final test feeds raw bytes to show which value kinds the reader accepts.
 */
#include "lib/lang/pack/tag_count_pack.h"

#include <gtest/gtest.h>

#include <limits>

#include "lib/io/read_error.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/tag_hash.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/double_summary.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/long_summary.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/value_io.h"
#include "pack_test_util.h"

namespace morvia::pack {
namespace {

using testing::B;
using testing::Cat;
using testing::Zeros;

TEST(test_lib_lang_pack_tag_count, EmptyPackBytes) {
  TagCountPack p;
  p.Pcode = 5;
  p.Oid = 7;
  p.Category = "cat";
  EXPECT_EQ(ToBytesPack(p), Cat({B({0x16, 0x01, 0x01, 0x05, 0, 0, 0, 7}), Zeros(8),
                                 B({0x00, 0x03, 'c', 'a', 't', 0x00, 0x50, 0x00, 0x50, 0x00})}));
  // Without tags the hash is 0, which is also the single 0x00 between the category and the two
  // empty maps.
  EXPECT_EQ(p.GetTagHash(), 0);
}

TEST(test_lib_lang_pack_tag_count, TagHashIsStoredOnFirstWriteAndReused) {
  TagCountPack p;
  p.Category = "c";
  p.PutTag("ver", "1");
  const io::Bytes first = ToBytesPack(p);
  // The hash covers the tag map in its serialized form, including the 0x50 type byte and the entry
  // count.
  const io::Bytes tagBytes = B({0x50, 0x01, 0x01, 0x03, 'v', 'e', 'r', 0x32, 0x01, '1'});
  const int64_t want = TagSetHash(tagBytes);
  EXPECT_EQ(p.GetTagHash(), want);
  io::DataOutputX hashDecimal;
  hashDecimal.WriteDecimal(want);
  // header(16) + format + category, then hash, tags, empty data.
  EXPECT_EQ(first, Cat({B({0x16, 0x01, 0x00, 0, 0, 0, 0}), Zeros(8), B({0x00, 0x01, 'c'}),
                        hashDecimal.ToByteArray(), tagBytes, B({0x50, 0x00})}));
  EXPECT_EQ(ToBytesPack(p), first);
  // The stored hash survives later tag changes.
  p.PutTag("oname", "x");
  // The hash now belongs to the earlier tag set, and the reader takes it from the stream as it is.
  // A pack whose tags change after a write therefore keeps its old hash even on the receiving
  // side.
  EXPECT_EQ(p.GetTagHash(), want);
  auto back = ToPack(ToBytesPack(p));
  EXPECT_EQ(static_cast<TagCountPack&>(*back).GetTagHash(), want);
  EXPECT_EQ(static_cast<TagCountPack&>(*back).GetTag("oname"), "x");
}

TEST(test_lib_lang_pack_tag_count, PutStoresByArgumentType) {
  TagCountPack p;
  struct Want {
    const char* name;
    std::string tagged;
  };
  p.Put("i16", int16_t{-2});
  p.Put("i32", int32_t{70000});
  p.Put("i64", int64_t{-5000000000LL});
  p.Put("u32", uint32_t{4294967295u});
  // Unsigned 64-bit values end up in a signed decimal: 2^63 wraps to the smallest int64 and, in
  // the next line, all bits set become -1.
  p.Put("u64", uint64_t{1} << 63);
  p.Put("ulong", static_cast<unsigned long>(-1));
  p.Put("text", std::string("t"));
  p.Put("cstr", "c");
  p.Put("dbl", 0.5);
  p.Put("flt", 0.5f);
  auto list = std::make_shared<value::ListValue>();
  list->AddLong(1);
  p.Put("list", list);
  // From here on the arguments are 8-bit, uint16_t and bool, which are stored as text rather than
  // as decimals. The 8-bit ones must come out as digits, 200 as "200", and not as a character.
  p.Put("i8", int8_t{-3});
  p.Put("u8", uint8_t{200});
  p.Put("u16", uint16_t{65535});
  p.Put("bool", true);
  const Want wants[] = {
      {"i16", "decimal -2"},
      {"i32", "decimal 70000"},
      {"i64", "decimal -5000000000"},
      {"u32", "decimal 4294967295"},
      {"u64", "decimal -9223372036854775808"},
      {"ulong", "decimal -1"},
      {"text", "text t"},
      {"cstr", "text c"},
      {"dbl", "double 0.5"},
      {"flt", "float 0.5"},
      {"list", "list [1]"},
      {"i8", "text -3"},
      {"u8", "text 200"},
      {"u16", "text 65535"},
      {"bool", "text true"},
  };
  // ToString alone can't tell a decimal from a text with the same digits, so the kind is put in
  // front of it.
  const auto kind = [](uint8_t code) -> std::string {
    switch (code) {
      case value::VALUE_DECIMAL:
        return "decimal";
      case value::VALUE_TEXT:
        return "text";
      case value::VALUE_DOUBLE:
        return "double";
      case value::VALUE_FLOAT:
        return "float";
      case value::VALUE_LIST:
        return "list";
      default:
        return "other";
    }
  };
  for (const auto& w : wants) {
    const auto v = p.Get(w.name);
    ASSERT_NE(v, nullptr) << w.name;
    EXPECT_EQ(kind(v->GetValueType()) + " " + v->ToString(), w.tagged) << w.name;
  }
  EXPECT_EQ(p.Get("list"), list);  // stored as it is, not copied
  EXPECT_EQ(p.Size(), 15u);
  EXPECT_EQ(p.Get("missing"), nullptr);
  p.Clear();
  EXPECT_TRUE(p.IsEmpty());
}

TEST(test_lib_lang_pack_tag_count, NumberGetters) {
  TagCountPack p;
  p.Put("dec", int64_t{7});
  p.Put("int", std::make_shared<value::IntValue>(-3));
  p.Put("flt", 2.75f);
  p.Put("dbl", 1e300);
  auto ls = std::make_shared<value::LongSummary>();
  ls->Sum = 10, ls->Count = 4;
  p.Put("lsum", ls);
  auto ds = std::make_shared<value::DoubleSummary>();
  ds->Sum = 10, ds->Count = 4;
  p.Put("dsum", ds);
  p.Put("text", "12");
  struct Case {
    const char* name;
    int64_t asLong;
    double asFloat;
  };
  // GetLong cuts off fractions (2.75 gives 2) and clamps 1e300 to INT64_MAX. Summaries answer with
  // their average: 10 over 4 is 2 as a long and 2.5 as a float. Text isn't parsed, so "12" counts
  // as 0, just like a missing name.
  const Case cases[] = {
      {"dec", 7, 7},    {"int", -3, -3},  {"flt", 2, 2.75}, {"dbl", INT64_MAX, 1e300},
      {"lsum", 2, 2.5}, {"dsum", 2, 2.5}, {"text", 0, 0},   {"missing", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.GetLong(c.name), c.asLong) << c.name;
    EXPECT_DOUBLE_EQ(p.GetFloat(c.name), c.asFloat) << c.name;
  }
}

TEST(test_lib_lang_pack_tag_count, RoundTripWithColumns) {
  TagCountPack p;
  p.Pcode = 123456789012LL;
  p.Oid = -5;
  p.Time = 1700000000000LL;
  p.Category = "npm_process_tag_data";
  p.Tags->Put("!rectype", std::make_shared<value::DecimalValue>(2));
  p.PutTag("ver", "2");
  // NewList puts the list into Data and returns it, so filling it below changes the pack.
  auto proto = p.Data->NewList("protocol");
  auto blobs = p.Data->NewList("session_count_logbits");
  for (int i = 0; i < 50; ++i) {
    proto->AddString(i % 2 ? "TCP" : "UDP");
    // Rows 0, 3, 6 and so on get a null in place of a blob, which keeps both columns at 50
    // entries. The 700-byte blobs are too long for a one-byte length.
    if (i % 3) {
      blobs->Add(std::make_shared<value::BlobValue>(io::Bytes(700, static_cast<uint8_t>(i))));
    } else {
      blobs->Add(value::NullValue::Instance());
    }
  }
  const io::Bytes bytes = ToBytesPack(p);
  auto back = ToPack(bytes);
  auto& q = static_cast<TagCountPack&>(*back);
  EXPECT_EQ(q.Pcode, p.Pcode);
  EXPECT_EQ(q.Oid, -5);
  EXPECT_EQ(q.Time, p.Time);
  EXPECT_EQ(q.Category, p.Category);
  EXPECT_EQ(q.GetTagHash(), p.GetTagHash());
  EXPECT_TRUE(q.Tags->Equals(p.Tags.get()));
  EXPECT_TRUE(q.Data->Equals(p.Data.get()));
  // Key order is checked on its own, since it decides the order in which the columns are written.
  EXPECT_EQ(q.Data->Keys(), p.Data->Keys());
  EXPECT_EQ(ToBytesPack(q), bytes);
}

TEST(test_lib_lang_pack_tag_count, TagsAndDataMustBeMaps) {
  // Everything up to the tags: type code, empty header fields, a zero byte, an empty category and
  // hash 0.
  const io::Bytes head = Cat({B({0x16, 0x01, 0x00, 0, 0, 0, 0}), Zeros(8), B({0x00, 0x00, 0x00})});
  // A list stands where the tags belong; in the next case a null stands in for the data. Unlike
  // LogSinkPack, which reads null tags as an empty map, this pack refuses both.
  EXPECT_THROW(ToPack(Cat({head, B({0x46, 0x00, 0x50, 0x00})})), io::ReadError);
  EXPECT_THROW(ToPack(Cat({head, B({0x50, 0x00, 0x00})})), io::ReadError);
  // The same head with two empty maps is accepted, so the failures above come from the value kinds
  // and not from the head.
  EXPECT_NO_THROW(ToPack(Cat({head, B({0x50, 0x00, 0x50, 0x00})})));
}

}  // namespace
}  // namespace morvia::pack
