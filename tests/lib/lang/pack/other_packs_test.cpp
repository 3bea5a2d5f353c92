/*
 * Pins the wire form and the accessors of ParamPack, SMPingPack and EventPack. Param and event
 * packs are rebuilt through the pack factory, while the ping pack is read by its own class once
 * the type code has been taken off the stream. An event sends fields such as Uuid and Status as
 * text attributes, so its tests look at Attr as well as at the fields.
 */
#include <gtest/gtest.h>

#include "lib/io/read_error.h"
#include "lib/lang/pack/event_pack.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/lang/pack/sm_ping_pack.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/null_value.h"
#include "pack_test_util.h"

namespace morvia::pack {
namespace {

using testing::B;
using testing::Cat;
using testing::Zeros;

TEST(test_lib_lang_pack_param, BytesAndRoundTrip) {
  ParamPack p;
  p.Id = 600;
  p.Request = 1;
  p.PutString("cmd", "get");
  auto data = std::make_shared<value::MapValue>();
  data->NewList("rules")->AddString("r");
  p.Put("data", data);
  // Id is a fixed four-byte integer, 600 being 0x0258. Request, Response and the entry count are
  // length-prefixed, so Request 1 is 0x01 0x01 and Response 0 is a single 0x00. Each entry is a
  // key followed by a value with its type byte.
  const io::Bytes bytes = ToBytesPack(p);
  EXPECT_EQ(bytes, Cat({B({0x01, 0x00, 0x00, 0, 0, 0, 0}), Zeros(8),
                        B({0,    0,    0x02, 0x58, 0x01, 0x01, 0x00, 0x01, 0x02, 0x03, 'c',  'm',  'd',
                           0x32, 0x03, 'g',  'e',  't',  0x04, 'd',  'a',  't',  'a',  0x50, 0x01, 0x01,
                           0x05, 'r',  'u',  'l',  'e',  's',  0x46, 0x01, 0x01, 0x32, 0x01, 'r'})}));
  auto back = ToPack(bytes);
  auto& q = static_cast<ParamPack&>(*back);
  EXPECT_EQ(q.Id, 600);
  EXPECT_EQ(q.Request, 1);
  EXPECT_EQ(q.GetString("cmd"), "get");
  ASSERT_NE(q.GetMap("data"), nullptr);
  EXPECT_TRUE(q.GetMap("data")->Equals(data.get()));
  EXPECT_EQ(q.Keys(), (std::vector<std::string>{"cmd", "data"}));
  EXPECT_EQ(ToBytesPack(q), bytes);
}

TEST(test_lib_lang_pack_param, Operations) {
  ParamPack p;
  p.PutLong("n", 5);
  p.PutString("s", "t");
  // A missing key gives the shared NullValue here, whereas GetMap answers with a null pointer.
  EXPECT_EQ(p.Get("missing"), value::NullValue::Instance());
  EXPECT_EQ(p.GetLong("n"), 5);
  EXPECT_EQ(p.GetLong("s"), 0);
  EXPECT_EQ(p.GetString("n"), "");
  EXPECT_EQ(p.GetMap("missing"), nullptr);
  EXPECT_EQ(p.GetMap("s"), nullptr);  // present but not a map

  value::MapValue m;
  m.PutString("z", "1");
  m.PutString("n", "2");
  // Entries are merged: n is overwritten in its old place and z goes to the end.
  p.SetMapValue(m);
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"n", "s", "z"}));
  EXPECT_EQ(p.GetString("n"), "2");

  p.ToResponse();
  EXPECT_EQ(p.Response, 0);
  p.Request = 44;
  p.ToResponse();
  EXPECT_EQ(p.Request, 0);
  EXPECT_EQ(p.Response, 44);
}

TEST(test_lib_lang_pack_ping, BodyIsOneBlob) {
  SMPingPack p;
  p.Pcode = 5;
  p.Oid = 7;
  // The first octet sits in the top byte, so the address is written as 10, 0, 0, 1.
  p.IP = (10 << 24) | 1;
  p.Core = 4;
  io::DataOutputX out;
  WritePack(out, p);
  // 22 is the length of the blob: 2 bytes for Pcode, 4 for Oid, 8 zeros and the 8 bytes after
  // them.
  EXPECT_EQ(out.ToByteArray(),
            Cat({B({0x30, 0x12, 22, 0x01, 0x05, 0, 0, 0, 7}), Zeros(8), B({10, 0, 0, 1, 0, 0, 0, 4})}));
  // Not creatable by code: read it through the class.
  io::DataInputX in(out.ToByteArray());
  // The type code stands outside the blob and has to be consumed before Read, which starts at the
  // length byte.
  EXPECT_EQ(in.ReadShort(), PACK_SM_PING);
  SMPingPack q;
  q.Read(in);
  EXPECT_EQ(q.Pcode, 5);
  EXPECT_EQ(q.Oid, 7);
  EXPECT_EQ(q.IP, p.IP);
  EXPECT_EQ(q.OS, 0);
  EXPECT_EQ(q.Core, 4);
}

TEST(test_lib_lang_pack_event, DefaultAttributes) {
  EventPack p;
  p.Level = FATAL;
  p.Title = "NEW_OVERFLOW";
  p.Message = "m";
  const io::Bytes bytes = ToBytesPack(p);
  // 30 is the level and 3 counts the attributes that writing adds by itself: _esca_, _status_ and
  // _otype_. There is no _uuid_ because Uuid is empty.
  EXPECT_EQ(bytes,
            Cat({B({0x14, 0x00, 0x00, 0, 0, 0, 0}), Zeros(8),
                 B({30,  12,  'N', 'E', 'W', '_', 'O', 'V', 'E', 'R', 'F', 'L', 'O', 'W', 1,   'm', 3,
                    6,   '_', 'e', 's', 'c', 'a', '_', 5,   'f', 'a', 'l', 's', 'e', 8,   '_', 's', 't',
                    'a', 't', 'u', 's', '_', 1,   '0', 7,   '_', 'o', 't', 'y', 'p', 'e', '_', 1,   '0'})}));
}

TEST(test_lib_lang_pack_event, RoundTripWithUuid) {
  EventPack p;
  p.Uuid = "u-1";
  p.Escalation = true;
  p.Level = WARNING;
  p.Status = -2;
  p.Otype = 9;
  p.Eid = 1234;
  p.Attr.Put("own", "v");
  auto back = ToPack(ToBytesPack(p));
  auto& q = static_cast<EventPack&>(*back);
  EXPECT_EQ(q.Uuid, "u-1");
  EXPECT_TRUE(q.Escalation);
  EXPECT_EQ(q.Level, WARNING);
  EXPECT_EQ(q.Status, -2);
  EXPECT_EQ(q.Otype, 9);
  EXPECT_EQ(q.Eid, 0);  // never travels
  // Attributes that carried fields stay in Attr after reading, behind the pack's own.
  EXPECT_EQ(q.Attr.KeyArray(), (std::vector<std::string>{"own", "_uuid_", "_esca_", "_status_", "_otype_"}));
}

TEST(test_lib_lang_pack_event, AttributeCountFitsItsByte) {
  EventPack p;
  // Writing adds three more, which makes 303. A one-byte count would wrap to 47 and leave the
  // other entries unread, so count and entries both stop at 255.
  for (int i = 0; i < 300; ++i) p.Attr.Put("k" + std::to_string(i), "v");
  const io::Bytes bytes = ToBytesPack(p);
  io::DataInputX in(bytes);
  in.ReadShort();
  auto q = CreatePack(PACK_EVENT);
  q->Read(in);
  EXPECT_EQ(static_cast<EventPack&>(*q).Attr.Size(), 255u);
  EXPECT_EQ(in.Available(), 0u);
}

}  // namespace
}  // namespace morvia::pack
