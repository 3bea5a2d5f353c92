// Key exchange replies: only the collector that knows the project secret can
// hand out session keys.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "lib/io/data_output_x.h"
#include "lib/io/read_error.h"
#include "lib/logger/empty_logger.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/security_session.h"
#include "lib/net/secure/test_support.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/key_exchange.h"

namespace morvia::secure {
namespace {

io::Bytes RandomReply(std::mt19937& rng, size_t n) {
  io::Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

// One session and one master serve all calls within a test, so a refused reply can be checked for
// leaving earlier keys in place. Accepted turns only a ReadError into false; another exception
// escapes and fails the test.
class KeyReply : public ::testing::Test {
 protected:
  void SetUp() override { master.ApplyAccessKey(testing::TestAccessKey(), 128); }
  bool Accepted(io::ByteView reply, int level = 128) {
    try {
      session.UpdateNetCypherKey(reply, master, level, log);
      return true;
    } catch (const io::ReadError&) {
      return false;
    }
  }

  // Must stay declared before master, whose initializer uses it: members are built in declaration
  // order.
  std::shared_ptr<logger::Logger> log = std::make_shared<logger::EmptyLogger>();
  SecurityMaster master{log};
  SecuritySession session;
};

// A server without the secret answering random bytes of the sizes a reply
// can have never gets its keys installed.
TEST_F(KeyReply, RandomBytesAreNeverAccepted) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(18);
  int accepted = 0;
  const int32_t before = session.TRANSFER_KEY();
  for (int i = 0; i < 4096; ++i) {
    // Every fourth reply has 1024 bytes, the others a multiple of 16: i = 1 gives 32 and i = 7
    // gives 128.
    const size_t n = (i % 4 == 0) ? 1024 : 16 * static_cast<size_t>(1 + i % 8);
    accepted += Accepted(RandomReply(rng, n));
  }
  EXPECT_EQ(accepted, 0);
  EXPECT_EQ(session.TRANSFER_KEY(), before);
}

TEST_F(KeyReply, OnlyTheExactLayoutUnderTheProjectSecretPasses) {
  auto keys = collector::NewSessionKeys(128);
  const crypto::AccessKey project = testing::TestProject();
  auto sealed = [&](const io::Bytes& plain, const crypto::AccessKey& key) {
    return collector::IdentityCypher(key, 128).Encrypt(plain);
  };
  // Builds the plain reply field by field. The secure key is a parameter so that a case can give
  // it a wrong length, and extra appends four more bytes after the public ip.
  auto layout = [&](io::ByteView secure, std::optional<int32_t> extra) {
    io::DataOutputX out;
    out.WriteInt(keys->TRANSFER_KEY).WriteBlob(secure).WriteInt(keys->HIDE_KEY).WriteInt(0x0A000001);
    if (extra) out.WriteInt(*extra);
    return out.TakeBytes();
  };
  const io::Bytes key16(keys->SECURE_KEY.begin(), keys->SECURE_KEY.end());
  const std::string otherSecret = "not-the-project!";
  // Same project code but another secret of 16 bytes, so only the secret can be the reason for the
  // refusal.
  const crypto::AccessKey stranger = crypto::Parse(collector::MakeAccessKey(
      testing::kPcode, io::ByteView(reinterpret_cast<const uint8_t*>(otherSecret.data()), otherSecret.size())));

  // The good reply comes first: it shows that the layout is accepted and installs known keys,
  // which the refused cases below must leave untouched.
  EXPECT_TRUE(Accepted(collector::BuildKeyReply(*keys, project, 128, 0x0A000001)));
  EXPECT_EQ(session.TRANSFER_KEY(), keys->TRANSFER_KEY);
  EXPECT_EQ(master.PUBLIC_IP(), 0x0A000001);

  struct Case {
    const char* name;
    io::Bytes reply;
  } refused[] = {
      {"another project's secret", sealed(layout(key16, std::nullopt), stranger)},
      {"secure key too short", sealed(layout(io::Bytes(8, 1), std::nullopt), project)},
      {"secure key too long", sealed(layout(io::Bytes(32, 1), std::nullopt), project)},
      {"bytes after the public ip", sealed(layout(key16, 7), project)},
      {"a whole block of zeros after the keys", [&] {
         io::Bytes plain = layout(key16, std::nullopt);
         plain.resize(48, 0);
         return sealed(plain, project);
       }()},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The accepted reply left 0x0A000001 here and the refused ones carry the same address, so
    // without the reset a wrongly stored address would go unnoticed.
    master.SetPublicIp(0);
    EXPECT_FALSE(Accepted(c.reply));
    EXPECT_EQ(session.TRANSFER_KEY(), keys->TRANSFER_KEY);  // the good keys stay
    EXPECT_EQ(master.PUBLIC_IP(), 0);
  }
}

TEST_F(KeyReply, LevelZeroRepliesCarryNothingAfterTheKeys) {
  auto keys = collector::NewSessionKeys(0);
  io::Bytes reply = collector::BuildKeyReply(*keys, testing::TestProject(), 0, 1);
  EXPECT_TRUE(Accepted(reply, 0));
  // Even a single zero byte after the keys has to be refused.
  reply.push_back(0);
  EXPECT_FALSE(Accepted(reply, 0));
}

}  // namespace
}  // namespace morvia::secure
