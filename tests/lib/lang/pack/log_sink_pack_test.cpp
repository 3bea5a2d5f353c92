/*
 * Checks the byte layout of LogSinkPack and how it reads unusual input. Most tests fill a pack,
 * serialize it with ToBytesPack and compare the result with literal bytes or with the pack that
 * ToPack rebuilds. Serializing also stores the tag hash in the pack, so the hash is inspected
 * after the write. The last two tests call the pack directly, for moving object ids into tags and
 * for the short form that holds Content and Line.
 */
#include "lib/lang/pack/log_sink_pack.h"

#include <gtest/gtest.h>

#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/tag_hash.h"
#include "lib/lang/value/decimal_value.h"
#include "pack_test_util.h"

namespace morvia::pack {
namespace {

using testing::B;
using testing::Cat;
using testing::Zeros;

TEST(test_lib_lang_pack_log_sink, BytesWithoutFields) {
  auto p = NewLogSinkPack();
  p->Category = "#x";
  p->Line = 300;
  p->Content = "hi";
  // After the 15 header bytes come a zero byte, the category, hash 0, an empty tag map, the line,
  // the content and a zero for no fields. 300 is 0x012C, so it takes a length byte of 2 and two
  // value bytes.
  EXPECT_EQ(ToBytesPack(*p),
            Cat({B({0x17, 0x0A, 0x00, 0, 0, 0, 0}), Zeros(8),
                 B({0x00, 0x02, '#', 'x', 0x00, 0x50, 0x00, 0x02, 0x01, 0x2C, 0x02, 'h', 'i', 0x00})}));
  // A null Fields pointer is written with the same closing zero as an empty map.
  p->Fields = nullptr;
  EXPECT_EQ(ToBytesPack(*p).back(), 0x00);
}

TEST(test_lib_lang_pack_log_sink, RoundTripWithTagsAndFields) {
  auto p = NewLogSinkPack();
  p->Pcode = 9;
  p->Oid = 8;
  p->Time = 77;
  p->Category = "#DebugMessage";
  p->Tags->PutString("host", "h1");
  p->Line = -1;
  p->Content = "c\xC3\xA9";
  p->Fields->PutString("Message", "m");
  p->Fields->PutString("Arg", "");
  const io::Bytes bytes = ToBytesPack(*p);
  EXPECT_EQ(p->TagHash, TagSetHash(p->GetTabAsBytes()));
  auto back = ToPack(bytes);
  auto& q = static_cast<LogSinkPack&>(*back);
  EXPECT_EQ(q.Category, p->Category);
  EXPECT_EQ(q.TagHash, p->TagHash);
  EXPECT_TRUE(q.Tags->Equals(p->Tags.get()));
  EXPECT_EQ(q.Line, -1);
  EXPECT_EQ(q.Content, p->Content);
  EXPECT_TRUE(q.Fields->Equals(p->Fields.get()));
  EXPECT_EQ(ToBytesPack(q), bytes);
}

TEST(test_lib_lang_pack_log_sink, NonMapTagsReadAsEmpty) {
  // A null where the tags go: one byte consumed, the rest stays aligned.
  const io::Bytes bytes = Cat({B({0x17, 0x0A, 0x00, 0, 0, 0, 0}), Zeros(8),
                               B({0x00, 0x01, 'c', 0x00, 0x00, 0x01, 0x05, 0x01, 'z', 0x01, 0x00})});
  auto back = ToPack(bytes);
  auto& q = static_cast<LogSinkPack&>(*back);
  ASSERT_NE(q.Tags, nullptr);
  EXPECT_TRUE(q.Tags->IsEmpty());
  EXPECT_EQ(q.Line, 5);
  EXPECT_EQ(q.Content, "z");
  // The input ends in 1, which announces fields, and then a null instead of a map; Fields must
  // still be an empty map.
  ASSERT_NE(q.Fields, nullptr);
  EXPECT_TRUE(q.Fields->IsEmpty());
}

TEST(test_lib_lang_pack_log_sink, TransferOidToTag) {
  auto p = NewLogSinkPack();
  p->Oid = 7;
  p->Tags->PutLong("oid", 1);
  p->ResetTagHash();
  const int64_t hash = p->TagHash;
  p->TransferOidToTag();
  // The oid tag already present wins over Oid 7, so neither the tags nor the hash change.
  EXPECT_EQ(p->TagHash, hash);
  EXPECT_EQ(p->Tags->GetLong("oid"), 1);
  EXPECT_EQ(p->Tags->Size(), 1u);

  p->Okind = 3;
  p->TransferOidToTag();
  // Adding okind changes the tag set, so the hash of the old set is dropped to 0.
  EXPECT_EQ(p->TagHash, 0);
  EXPECT_EQ(p->Tags->Keys(), (std::vector<std::string>{"oid", "okind"}));
  EXPECT_EQ(p->Tags->GetLong("okind"), 3);
}

TEST(test_lib_lang_pack_log_sink, ContentBytes) {
  auto p = NewLogSinkPack();
  p->Content = "abc";
  p->Line = 128;
  const io::Bytes b = p->GetContentBytes();
  // 128 is above the signed one-byte limit of 127, so the line needs two value bytes, 0x00 0x80.
  EXPECT_EQ(b, B({0x01, 0x03, 'a', 'b', 'c', 0x02, 0x00, 0x80}));
  auto q = NewLogSinkPack();
  q->SetContentBytes(b);
  EXPECT_EQ(q->Content, "abc");
  EXPECT_EQ(q->Line, 128);
  // Other leading bytes, nothing at all, or a cut-off form change nothing.
  for (const io::Bytes& bad : {B({0x02, 0x01, 'x', 0x00}), B({}), B({0x01, 0x05, 'x'})}) {
    q->SetContentBytes(bad);
    EXPECT_EQ(q->Content, "abc");
    EXPECT_EQ(q->Line, 128);
  }
}

}  // namespace
}  // namespace morvia::pack
