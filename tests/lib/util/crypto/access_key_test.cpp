#include "lib/util/crypto/access_key.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/io/data_output_x.h"
#include "lib/io/read_error.h"
#include "lib/util/hexa32/hexa32.h"

namespace morvia::crypto {
namespace {

using io::Bytes;

// The access key an issuer would hand out for this project code and secret.
std::string makeKey(int64_t pcode, const Bytes& secret) {
  io::DataOutputX out;
  out.WriteDecimal(pcode).WriteBlob(secret);
  Bytes b = out.TakeBytes();
  b.resize((b.size() + 7) / 8 * 8, 0);
  std::string key;
  for (size_t i = 0; i < b.size(); i += 8) {
    if (i > 0) key += '-';
    key += hexa32::ToString32(io::ToLong(b, i));
  }
  return key;
}

Bytes seq(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

TEST(AccessKey, DecodesWhatWasEncoded) {
  const std::pair<int64_t, size_t> cases[] = {
      {0, 0}, {1, 16}, {3210, 16}, {-5, 3}, {9007199254740993, 16}, {INT64_MIN, 253}, {77, 254}, {78, 300},
  };
  for (auto [pcode, len] : cases) {
    const std::string key = makeKey(pcode, seq(len));
    const AccessKey k = Parse(key);
    EXPECT_EQ(k.pcode, pcode) << key;
    EXPECT_EQ(k.secret, seq(len)) << key;
  }
}

TEST(AccessKey, EmptyKeyIsProjectZeroWithoutSecret) {
  const AccessKey k = Parse("");
  EXPECT_EQ(k.pcode, 0);
  EXPECT_TRUE(k.secret.empty());
}

TEST(AccessKey, EmptyPiecesAreEightZeroBytes) {
  // Project 1 (01 01), then a 16-byte secret: 5 bytes from the first piece, 8
  // from the empty one, 3 from the last.
  const std::string key =
      hexa32::ToString32(0x010110AABBCCDDEE) + "--" + hexa32::ToString32(0x0102030000000000);
  const AccessKey k = Parse(key);
  EXPECT_EQ(k.pcode, 1);
  EXPECT_EQ(k.secret, (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
  // A leading empty piece: project 0 and an empty secret from its zero bytes.
  const AccessKey lead = Parse("-" + hexa32::ToString32(0x010110AABBCCDDEE));
  EXPECT_EQ(lead.pcode, 0);
  EXPECT_TRUE(lead.secret.empty());
}

TEST(AccessKey, SecretRunningPastTheEndIsZeroFilled) {
  // Project 1 (01 01), then a blob of 16 of which only 5 bytes are there.
  const std::string key = hexa32::ToString32(0x010110AABBCCDDEE);
  const AccessKey k = Parse(key);
  EXPECT_EQ(k.pcode, 1);
  EXPECT_EQ(k.secret, (Bytes{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(AccessKey, FailsWhenTheSecretHasNoByteLeft) {
  // An 8-byte project code in a single 8-byte piece leaves nothing for the secret.
  const std::string key = hexa32::ToString32(0x0811223344556677);
  try {
    Parse(key);
    FAIL() << "no read error";
  } catch (const io::ReadError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("MV003-01", 0), 0u) << what;
    EXPECT_EQ(what.find(key), std::string::npos);  // the key stays out of messages
  }
}

}  // namespace
}  // namespace morvia::crypto
