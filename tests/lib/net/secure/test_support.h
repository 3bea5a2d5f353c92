// Shared settings of the session tests: one project, short timeouts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/io/bytes.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/net/secure/capture_logger.h"
#include "lib/net/secure/session_config.h"
#include "lib/net/secure/tcp_manager.h"
#include "lib/util/crypto/access_key.h"
#include "lib/util/oidutil/name_params.h"
#include "tools/collector/access_key_maker.h"

namespace morvia::testing {

// Holds the identity and settings that both ends of a session test share. The access key is built
// from the project code and the secret; the manager gets it as text and the scripted collector
// gets it parsed, so the two can complete a key exchange. The object id is the CRC32 of the name
// the manager is started with, so tests can predict it.
inline constexpr int64_t kPcode = 4242;
inline const std::string kSecret = "s3cr3t-project-k";
inline const std::string kObjectName = "test-agent";

inline std::string TestAccessKey() {
  return collector::MakeAccessKey(
      kPcode, io::ByteView(reinterpret_cast<const uint8_t*>(kSecret.data()), kSecret.size()));
}
inline crypto::AccessKey TestProject() { return crypto::Parse(TestAccessKey()); }
inline int32_t TestOid() { return oidutil::Crc32(kObjectName); }

// Short waits so the failure paths run in seconds.
inline secure::TcpSessionOption FastTimeouts() {
  return [](secure::TcpSessionConfig& c) {
    c.TcpSoTimeout = 3000;
    c.TcpSoSendTimeout = 1000;
    c.TcpConnectionTimeout = 1000;
    c.KeeperCheckIntervalMs = 50;
    c.ConnectRetryIntervalMs = 100;
  };
}

inline std::unique_ptr<secure::TcpManager> NewManager(std::shared_ptr<CaptureLogger> log,
                                                      std::vector<std::string> servers,
                                                      std::vector<secure::TcpSessionOption> more = {}) {
  // The caller's options go behind the defaults, so a test can override one of them, such as the
  // 3000 ms read timeout set by FastTimeouts, and keep the others.
  std::vector<secure::TcpSessionOption> opts = {
      secure::WithLogger(log), secure::WithAccessKey(TestAccessKey()),
      secure::WithServers(std::move(servers)), secure::WithObjectName(kObjectName), FastTimeouts()};
  opts.insert(opts.end(), more.begin(), more.end());
  return std::make_unique<secure::TcpManager>(opts);
}

// A small param pack the tests recognise by its "mark".
inline std::shared_ptr<pack::ParamPack> MarkedPack(const std::string& mark) {
  auto p = std::make_shared<pack::ParamPack>();
  p->Pcode = kPcode;
  p->Oid = TestOid();
  p->Id = 600;
  p->PutString("mark", mark);
  return p;
}

inline std::string MarkOf(const std::shared_ptr<pack::Pack>& p) {
  // A null pointer or a pack of another type gives an empty string, so a wrong pack shows up as a
  // failed comparison and not as a crash.
  auto* param = dynamic_cast<pack::ParamPack*>(p.get());
  return param ? param->GetString("mark") : std::string();
}

// No log line may ever hold the access key or its secret.
inline void ExpectNoSecretIn(const CaptureLogger& log) {
  for (const auto& line : log.Lines()) {
    // The line is printed on failure to show which message held the key.
    EXPECT_EQ(line.find(TestAccessKey()), std::string::npos) << line;
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

}  // namespace morvia::testing
