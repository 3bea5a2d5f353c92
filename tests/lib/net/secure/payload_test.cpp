/*
 * Checks what both ends of a connection must agree on: the header bytes, the key exchange slot,
 * and how level and flag choose between plain, hidden and encrypted payloads. Payloads are built
 * with the sending function and opened with the receiving one under the same keys, so no socket is
 * needed. The remaining tests cover when a time sync reply may move the clock and how session
 * settings are read. The clock offset outlives a test, so the time sync test sets it back at its
 * end.
 */
#include "lib/net/secure/payload.h"

#include <gtest/gtest.h>

#include "lib/io/data_output_x.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/frame.h"
#include "lib/net/secure/receiver.h"
#include "lib/net/secure/session_config.h"
#include "lib/util/dateutil/server_time.h"
#include "tools/collector/key_exchange.h"

namespace morvia::secure {
namespace {

// Two leading bytes, one 8-byte value and three 4-byte values make 2 + 8 + 12 = 22. The -2 shows
// up as FF FF FF FE, so negative values keep their two's complement form.
TEST(Frame, HeaderLayoutIsBigEndianWith22Bytes) {
  const auto h = FrameHeader(NET_TIME_SYNC, 0x0102030405060708, 0x0A0B0C0D, -2, 8);
  const std::array<uint8_t, 22> want = {1,    254,  1,    2,    3,    4,    5,    6,    7,    8,    0x0A,
                                        0x0B, 0x0C, 0x0D, 0xFF, 0xFF, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x08};
  EXPECT_EQ(h, want);
}

TEST(Frame, KeyExchangeSlotNamesTheLevel) {
  // The second byte is the level in bytes: 256 / 8 = 32 = 0x20, and 192 / 8 = 24 = 0x18. Level 0
  // leaves the whole slot 0, without the leading 0x01.
  EXPECT_EQ(KeyExtensionSlot(256), 0x01200000);
  EXPECT_EQ(KeyExtensionSlot(0), 0);
  EXPECT_EQ(KeyExtensionSlot(192), 0x01180000);
}

// Every level and flag: what the sender builds, the receiving side opens to
// the same pack; hidden and encrypted payloads differ from the plain bytes.
TEST(Payload, ProtectionByLevelAndFlagRoundTrips) {
  // Level 0 sends plain bytes whatever the flag says. Above it, the flags 0 and 3 name no
  // protection, and the bytes stay plain as well.
  struct Case {
    int level;
    uint8_t flag;
    std::string_view logText;
    bool changed;
  } cases[] = {
      {0, NET_SECURE_HIDE, "Send NET_NORMAL ", false},
      {0, NET_SECURE_CYPHER, "Send NET_NORMAL ", false},
      {128, NET_SECURE_HIDE, "Send NET_SECURE_HIDE ", true},
      {128, NET_SECURE_CYPHER, "Send NET_SECURE_CYPHER ", true},
      {128, 0, "Send Default ", false},
      {128, 3, "Send Default ", false},
      {256, NET_SECURE_HIDE, "Send NET_SECURE_HIDE ", true},
      {256, NET_SECURE_CYPHER, "Send NET_SECURE_CYPHER ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << c.level << " flag " << int(c.flag));
    auto keys = collector::NewSessionKeys(c.level);
    pack::ParamPack p;
    p.Pcode = 9;
    p.Id = 600;
    p.PutString("cmd", "get");
    p.PutString("pad", std::string(37, 'x'));
    const io::Bytes plain = pack::ToBytesPack(p);
    Payload out = BuildPayload(c.level, c.flag, p, *keys);
    EXPECT_EQ(out.logText, c.logText);
    EXPECT_EQ(out.bytes != plain, c.changed);
    if (c.flag == NET_SECURE_CYPHER && c.level > 0) {
      // Encrypted payloads are padded to the key size: multiples of 16 bytes at level 128 and of
      // 32 at level 256.
      EXPECT_EQ(out.bytes.size() % static_cast<size_t>(c.level / 8), 0u);
    }
    const io::Bytes opened = OpenPayload(c.level, c.flag, out.bytes, *keys);
    if (c.level > 0 && (c.flag & 3) != 1 && (c.flag & 3) != 2) {
      EXPECT_TRUE(opened.empty());  // no known protection: the receiver discards it
      continue;
    }
    auto back = pack::ToPack(opened);
    ASSERT_NE(dynamic_cast<pack::ParamPack*>(back.get()), nullptr);
    EXPECT_EQ(static_cast<pack::ParamPack&>(*back).GetString("pad"), std::string(37, 'x'));
  }
}

TEST(Payload, NoSessionCipherSendsPlainBytes) {
  // Default keys hold no cipher. The log text still names the requested protection, followed by
  // Default.
  SessionKeys none;
  pack::ParamPack p;
  EXPECT_EQ(BuildPayload(128, NET_SECURE_HIDE, p, none).logText, "Send NET_SECURE_HIDE Default ");
  EXPECT_EQ(BuildPayload(128, NET_SECURE_CYPHER, p, none).logText, "Send NET_SECURE_CYPHER Default ");
  EXPECT_EQ(BuildPayload(128, NET_SECURE_CYPHER, p, none).bytes, pack::ToBytesPack(p));
}

TEST(TimeSync, OnlyFreshRepliesMoveTheClock) {
  const int64_t now = dateutil::SystemNow();
  auto reply = [](int64_t agentTime, int64_t serverTime) {
    io::DataOutputX out;
    out.WriteLong(agentTime).WriteLong(serverTime);
    return out.TakeBytes();
  };
  // Brings the offset close to 0, so that the 1500 ms expected below is measured from a known
  // start.
  dateutil::SetServerTime(now, 1);
  const int64_t before = dateutil::GetDelta();

  // Replies to requests sent 600 and 500 ms ago are too old, while 100 ms passes below. The 90
  // seconds they offer would make a wrong move plain to see.
  EXPECT_FALSE(Receiver::ApplyTimeSync(reply(now - 600, now + 90000), now));
  EXPECT_FALSE(Receiver::ApplyTimeSync(reply(now - 500, now + 90000), now));
  EXPECT_EQ(dateutil::GetDelta(), before);

  EXPECT_TRUE(Receiver::ApplyTimeSync(reply(now - 100, dateutil::SystemNow() + 1500), now));
  EXPECT_NEAR(static_cast<double>(dateutil::GetDelta()), 1500.0, 50.0);
  dateutil::SetServerTime(dateutil::SystemNow(), 1);
}

TEST(SessionConfig, SendLogCoversPackNamesTrimmedInAnyCase) {
  TcpSessionConfig c;
  c.DebugTcpSendPacks = {" tagcountpack ", "ParamPack"};
  EXPECT_TRUE(c.DebugSendCovers("TagCountPack"));
  EXPECT_TRUE(c.DebugSendCovers("paramPACK "));
  EXPECT_FALSE(c.DebugSendCovers("LogSinkPack"));
  // A configured size of 0 yields 4096 bytes instead of an empty buffer.
  c.NetWriteBufferSize = 0;
  EXPECT_EQ(c.WriteBufferSize(), 4096u);
}

}  // namespace
}  // namespace morvia::secure
