/*
 * Tests how packs are framed, named, created and hashed. ToBytesPack writes a two-byte type code,
 * a header and the body; ToPack reads the code, creates the matching object and lets it read the
 * rest. RawPack stands in for several kinds by keeping whatever follows the header as opaque
 * bytes. The last tests compare TagSetHash with fixed values and with a slow bytewise calculation.
 */
#include <gtest/gtest.h>

#include "lib/io/read_error.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/pack/raw_pack.h"
#include "lib/lang/pack/tag_hash.h"
#include "pack_test_util.h"

namespace morvia::pack {
namespace {

using testing::B;
using testing::Cat;
using testing::Zeros;

// The short form is Pcode as a decimal, four bytes of Oid and eight of Time. A nonzero Okind or
// Onode selects the long form, which starts with 09 and adds both fields before Time. The marker
// cannot be mistaken for a Pcode, because the decimal writer emits only length bytes 0 to 5 and 8.
TEST(test_lib_lang_pack_header, ShortAndLongForms) {
  struct Case {
    int32_t okind, onode;
    int64_t pcode, time;
    io::Bytes header;
  };
  const Case cases[] = {
      {0, 0, 5, 0, Cat({B({0x01, 0x05, 0, 0, 0, 7}), Zeros(8)})},
      {1, 0, 5, 0, Cat({B({0x09, 0x01, 0x05, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0}), Zeros(8)})},
      {0, 2, 0, 1, Cat({B({0x09, 0x00, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 2}), Zeros(7), B({1})})},
      {0, 0, 0, 0, Cat({B({0x00, 0, 0, 0, 7}), Zeros(8)})},
      {0, 0, 1LL << 40, -1, Cat({B({0x08, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 7}), io::Bytes(8, 0xFF)})},
  };
  for (const auto& c : cases) {
    RawPack p(PACK_TEXT);
    p.Pcode = c.pcode;
    p.Oid = 7;
    p.Okind = c.okind;
    p.Onode = c.onode;
    p.Time = c.time;
    const io::Bytes bytes = ToBytesPack(p);
    EXPECT_EQ(bytes, Cat({B({0x07, 0x00}), c.header})) << c.pcode << "/" << c.okind;
    auto back = ToPack(bytes);
    ASSERT_NE(back, nullptr);
    // The cast is unchecked and holds only while ToPack builds a RawPack for PACK_TEXT.
    const auto& r = static_cast<const RawPack&>(*back);
    EXPECT_EQ(r.Pcode, c.pcode);
    EXPECT_EQ(r.Oid, 7);
    EXPECT_EQ(r.Okind, c.okind);
    EXPECT_EQ(r.Onode, c.onode);
    EXPECT_EQ(r.Time, c.time);
    EXPECT_TRUE(r.Body.empty());
  }
}

TEST(test_lib_lang_pack_header, EcbPaddingToBlockSize) {
  RawPack p(PACK_TEXT);
  p.Pcode = 5;
  p.Body = io::Bytes(17, 0xAA);  // 2 + 6 + 8 + 17 = 33 bytes
  const io::Bytes padded = ToBytesPackECB(p, 16);
  ASSERT_EQ(padded.size(), 48u);
  // 33 bytes round up to 48, and the 15 added are zeros; nothing records how many there are.
  EXPECT_EQ(io::Bytes(padded.begin() + 33, padded.end()), Zeros(15));
  EXPECT_EQ(io::Bytes(padded.begin(), padded.begin() + 33), ToBytesPack(p));
  // One body byte fewer gives exactly 32, and no extra block is added.
  p.Body.resize(16);
  EXPECT_EQ(ToBytesPackECB(p, 16), ToBytesPack(p));
  EXPECT_EQ(ToBytesPackECB(p, 16).size(), 32u);
}

TEST(test_lib_lang_pack_header, TypeNamesAndCreation) {
  struct Case {
    int16_t code;
    const char* name;
    bool creatable;
  };
  // Name and creatability are independent: TAG_LOG can be created but has no name, while
  // PACK_ADDIN_COUNT has a name but yields null.
  const Case cases[] = {
      {PACK_PARAMETER, "ParamPack", true},
      {PACK_COUNTER_1, "CounterPack1", true},
      {PACK_PROFILE, "ProfilePack", true},
      {PACK_ACTIVESTACK_1, "ActiveStackPack", true},
      {PACK_TEXT, "TextPack", true},
      {PACK_ERROR_SNAP_1, "ErrorSnapPack1", true},
      {PACK_STAT_SERVICE, "StatServicePack", true},
      {PACK_STAT_GENERAL, "StatGeneralPack", true},
      {PACK_STAT_SQL, "StatSqlPack", true},
      {PACK_STAT_HTTPC, "StatHttpcPack", true},
      {PACK_STAT_ERROR, "StatErrorPack", true},
      {PACK_REALTIME_USER, "RealtimeUserPack", true},
      {PACK_STAT_REMOTE_IP, "StatRemoteIpPack", true},
      {PACK_STAT_USER_AGENT, "StatUserAgentPack", true},
      {PACK_EVENT, "EventPack", true},
      {PACK_HITMAP_1, "HitMapPack1", true},
      {PACK_EXTENSION, "ExtensionPack", true},
      {TAG_COUNT, "TagCountPack", true},
      {TAG_LOG, "Unknown", true},
      {PACK_COMPOSITE, "CompositePack", true},
      {PACK_ADDIN_COUNT, "AddinCountPack", false},
      {PACK_LOGSINK, "LogSinkPack", true},
      {PACK_ZIP, "ZipPack", true},
      {PACK_SM_PING, "Unknown", false},
      {PACK_SERVERINFO, "Unknown", true},
      {PACK_SM_BASE, "Unknown", false},
      {0, "Unknown", false},
      {-1, "Unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetPackTypeString(c.code), c.name) << c.code;
    auto p = CreatePack(c.code);
    EXPECT_EQ(p != nullptr, c.creatable) << c.code;
    if (p) {
      EXPECT_EQ(p->GetPackType(), c.code);
    }
  }
}

TEST(test_lib_lang_pack_header, UnknownCodeIsAReadError) {
  for (const io::Bytes& b : {B({0x30, 0x12, 0x01, 0x05}), B({0x00, 0x00}), B({0x01})}) {
    EXPECT_THROW(ToPack(b), io::ReadError);
  }
  try {
    ToPack(B({0x16, 0x0B, 0x00}));
    ADD_FAILURE();
  } catch (const io::ReadError& e) {
    // The code is reported in decimal: 0x160B = 22 * 256 + 11 = 5643.
    EXPECT_STREQ(e.what(), "unknown pack : 5643");
  }
}

TEST(test_lib_lang_pack_header, OtherPackKindsPassThroughUnchanged) {
  // Type 0910, Pcode 02 01 00 = 256, Oid 3, eight bytes of Time, then four body bytes that must
  // survive unread.
  const io::Bytes bytes =
      Cat({B({0x09, 0x10}), B({0x02, 0x01, 0x00, 0, 0, 0, 3}), Zeros(8), B({0xDE, 0xAD, 0xBE, 0xEF})});
  auto p = ToPack(bytes);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetPackType(), PACK_STAT_GENERAL);
  EXPECT_EQ(p->GetPCODE(), 256);
  EXPECT_EQ(ToBytesPack(*p), bytes);
}

TEST(test_lib_lang_pack_header, TagSetHashKnownValues) {
  EXPECT_EQ(TagSetHash(B({'a', 'b', 'c'})), 1098620059330LL);
  EXPECT_EQ(TagSetHash(B({'a'})), -72057593640010173LL);
  EXPECT_EQ(TagSetHash({}), 0);
}

// Eight bytes a step give what the byte-by-byte walk gives, at every length
// and alignment of the tail.
TEST(test_lib_lang_pack_header, TagSetHashMatchesTheByteWalk) {
  // The reference calculation starts with all bits set and inverts the result, so empty input
  // gives 0.
  auto walk = [](const io::Bytes& b) {
    uint64_t h = ~uint64_t{0};
    for (uint8_t x : b) {
      uint32_t c = static_cast<uint32_t>((h ^ x) & 0xFF);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      // The 32-bit table value is sign-extended before the XOR, so a set top bit also flips the
      // upper half of the hash. Plain unsigned widening would give other hashes.
      h = (h >> 8) ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(c)));
    }
    return static_cast<int64_t>(~h);
  };
  io::Bytes b;
  // A fixed seed makes the byte sequence the same in each run.
  uint32_t seed = 12345;
  for (int n = 0; n <= 70; ++n) {
    // Compares before adding a byte, so n is the current length. Lengths 0 to 70 pair up to eight
    // full steps with tails of 0 to 7 bytes.
    EXPECT_EQ(TagSetHash(b), walk(b)) << n << " bytes";
    seed = seed * 1103515245u + 12345u;
    b.push_back(static_cast<uint8_t>(seed >> 16));
  }
}

}  // namespace
}  // namespace morvia::pack
