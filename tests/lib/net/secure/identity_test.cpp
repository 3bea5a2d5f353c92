#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lib/net/secure/capture_logger.h"
#include "lib/net/secure/collector_process.h"
#include "lib/net/secure/net_conn.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/test_support.h"
#include "lib/util/hexa32/hexa32.h"

namespace morvia::secure {
namespace {

using testing::CaptureLogger;

TEST(Identity, IpToIntNeedsFourParts) {
  struct Case {
    const char* ip;
    int32_t want;
  } cases[] = {
      {"127.0.0.1", 0x7F000001},
      {"10.1.2.3", 0x0A010203},
      {"192.168.0.200", static_cast<int32_t>(0xC0A800C8)},
      {"1.x.3.4", 0x01000304},  // a part that is no number counts 0
      {"1.2.3", 0},
      {"1.2.3.4.5", 0},
      {"", 0},
      {"::1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(IpToInt(c.ip), c.want) << c.ip;
}

TEST(Identity, HostOfAddressesOfBothFamilies) {
  EXPECT_EQ(HostOf("127.0.0.1:6600"), "127.0.0.1");
  EXPECT_EQ(HostOf("[::1]:6600"), "::1");
  EXPECT_EQ(HostOf("[fe80::1%eth0]:1"), "fe80::1%eth0");
}

TEST(Identity, ContainerIdIsTheThirdFieldOfTheFirstCgroupLine) {
  testing::TempDir dir;
  struct Case {
    const char* content;
    const char* want;
  } cases[] = {
      {"12:cpuset:/docker/0123abcd\n1:name=systemd:/docker/0123abcd\n", "0123abcd"},
      {"0::/\n", ""},
      {"", ""},
      {"4:memory:/kubepods/burstable/pod1/abc\n", "burstable"},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.File("cgroup")) << c.content;
    EXPECT_EQ(OwnContainerId(dir.File("cgroup")), c.want) << c.content;
  }
  EXPECT_EQ(OwnContainerId(dir.File("missing")), "");
}

TEST(Identity, ObjectNameAndIdFollowThePatternAndTheAddress) {
  auto log = std::make_shared<CaptureLogger>();
  SecurityMaster m(log);
  m.DecideAgentOnameOid("10.20.30.40", "{type}-{ip2}-{ip3}-{process}");
  // type and process are empty in this agent, so their placeholders stay.
  EXPECT_EQ(m.ONAME(), "{type}-30-40-{process}");
  EXPECT_EQ(m.OID(), oidutil::Crc32(m.ONAME()));
  EXPECT_EQ(m.LastOid(), m.OID());
  EXPECT_EQ(m.IP(), 0x0A141E28);
  EXPECT_EQ(m.Variable("morvia.ip"), "10.20.30.40");
  EXPECT_EQ(m.Variable("morvia.oname"), m.ONAME());
  EXPECT_EQ(m.Variable("morvia.oid"), std::to_string(m.OID()));
  // Decided at every connect while other threads run: never through the
  // process environment.
  EXPECT_EQ(std::getenv("morvia.ip"), nullptr);
  EXPECT_EQ(std::getenv("morvia.oname"), nullptr);

  // The agent passes its host name: taken as it is.
  m.DecideAgentOnameOid("10.20.30.41", "node-7.example");
  EXPECT_EQ(m.ONAME(), "node-7.example");
  EXPECT_EQ(m.OID(), oidutil::Crc32("node-7.example"));
  EXPECT_EQ(m.IP(), 0x0A141E29);
}

TEST(Identity, AccessKeyGivesProjectCodeAndCipherAndIsNeverLogged) {
  auto log = std::make_shared<CaptureLogger>();
  SecurityMaster m(log);
  EXPECT_FALSE(m.WaitForInitFor(0));
  m.ApplyAccessKey(testing::TestAccessKey(), 128);
  EXPECT_TRUE(m.WaitForInitFor(0));
  EXPECT_EQ(m.PCODE(), testing::kPcode);
  auto first = m.Cypher();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->HasCipher());
  // The same key again changes nothing.
  m.ApplyAccessKey(testing::TestAccessKey(), 128);
  EXPECT_EQ(m.Cypher(), first);
  testing::ExpectNoSecretIn(*log);

  // A key whose project code is 0.
  SecurityMaster empty(log);
  empty.ApplyAccessKey("", 128);
  EXPECT_EQ(empty.PCODE(), 0);
}

TEST(Identity, UndecodableAccessKeyIsLoggedWithoutTheKey) {
  auto log = std::make_shared<CaptureLogger>();
  SecurityMaster m(log);
  // An 8-byte project code fills the only piece; the secret would start past the end.
  const std::string key = hexa32::ToString32(0x0800000000000001);
  m.ApplyAccessKey(key, 128);
  EXPECT_TRUE(log->Has("MV10801  Recover"));
  EXPECT_EQ(m.PCODE(), 0);
  for (const auto& line : log->Lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

}  // namespace
}  // namespace morvia::secure
