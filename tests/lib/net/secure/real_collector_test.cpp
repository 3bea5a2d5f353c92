// The session against the real morvia-collector process.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "lib/net/secure/collector_process.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/test_support.h"

namespace morvia::secure {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLogger;
using testing::CollectorProcess;
using testing::Eventually;

// The category is the one Seqs filters on, and seq identifies the report in the collector's
// output.
std::shared_ptr<pack::TagCountPack> Report(int seq) {
  auto p = std::make_shared<pack::TagCountPack>();
  p->Pcode = testing::kPcode;
  p->Oid = testing::TestOid();
  p->Category = "npm_process_tag_data";
  p->Put("seq", seq);
  return p;
}

// Being a set, the result counts a report once even if it was written twice, and its last element
// is the highest number.
std::set<int64_t> Seqs(const CollectorProcess& c) {
  std::set<int64_t> out;
  for (const auto& j : c.PacksOf("TagCountPack", "npm_process_tag_data"))
    out.insert(j["data"]["seq"].get<int64_t>());
  return out;
}

TEST(RealCollector, StartNetWaitsForACollectorThatAppearsLater) {
  testing::TempDir dir;
  auto log = std::make_shared<CaptureLogger>();
  CollectorProcess collector(dir.Path(), testing::TestAccessKey(), testing::FreePort());
  auto mgr = testing::NewManager(log, {collector.Address()});
  std::atomic<bool> up{false};
  // StartNet does not return while no collector answers, so it needs its own thread; up records
  // its success.
  std::thread starter([&] { up = mgr->StartNet().ok(); });

  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(up.load());
  EXPECT_TRUE(log->Has("MV173"));
  collector.Start();
  ASSERT_TRUE(Eventually([&] { return up.load(); }));
  starter.join();

  ASSERT_TRUE(mgr->Send(NET_SECURE_HIDE, Report(1), true));
  ASSERT_TRUE(Eventually([&] { return Seqs(collector).count(1) == 1; }));
  const auto lines = collector.PacksOf("TagCountPack");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["oname"], testing::kObjectName);
  EXPECT_EQ(lines[0]["pcode"], testing::kPcode);
  EXPECT_EQ(lines[0]["frame_code"], NET_SECURE_HIDE);
  EXPECT_TRUE(log->Has("MV171 PCODE= 4242"));
  mgr->Stop();
  // Checked after Stop so that lines logged while shutting down are covered too.
  testing::ExpectNoSecretIn(*log);
  // Nor does the collector write it anywhere but its key file.
  EXPECT_EQ(collector.Stderr().find(testing::TestAccessKey()), std::string::npos);
  for (const auto& j : collector.Packs())
    EXPECT_EQ(j.dump().find(testing::TestAccessKey()), std::string::npos);
}

TEST(RealCollector, KilledAndRestartedCollectorGetsTheStreamBack) {
  testing::TempDir dir;
  auto log = std::make_shared<CaptureLogger>();
  CollectorProcess collector(dir.Path(), testing::TestAccessKey(), testing::FreePort());
  collector.Start();
  auto mgr = testing::NewManager(log, {collector.Address()}, {[](TcpSessionConfig& c) {
                                   // The queues are small enough to fill during the outage: at one
                                   // report and one profile every 2 ms, a second brings up to 500
                                   // of each, more than 64 or 256.
                                   c.NetSendQueue1Size = 64;
                                   c.NetSendQueue2Size = 256;
                                 }});
  ASSERT_TRUE(mgr->StartNet().ok());

  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  // Needs no atomic: only the producer touches it until the join, and it is read after that.
  size_t maxQueued = 0;
  std::thread producer([&] {
    while (!stop.load()) {
      mgr->Send(NET_SECURE_HIDE, Report(next++), true);
      mgr->SendProfile(NET_SECURE_HIDE, testing::MarkedPack("bulk"), false);
      maxQueued = std::max(maxQueued, mgr->Queue().Size());
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(Eventually([&] { return Seqs(collector).size() >= 20; }));

  collector.Signal(SIGKILL);
  // Signal has already waited for the process to end, so a report numbered above killedAt was made
  // after the collector was gone.
  const int killedAt = next.load();
  std::this_thread::sleep_for(1s);  // the producer goes on; the queues drop what does not fit
  EXPECT_FALSE(mgr->GetTcpSession().IsConnected());
  EXPECT_LE(mgr->Queue().Size1(), 64u);
  EXPECT_LE(mgr->Queue().Size2(), 256u);

  const size_t exchangesBefore = log->Count("MV171");
  collector.Start();
  ASSERT_TRUE(Eventually([&] {
    auto s = Seqs(collector);
    // Such numbers can only have reached the restarted collector, whatever the output still holds
    // from the first run. The margin of 50 means at least 100 ms of further reports.
    return !s.empty() && *s.rbegin() > killedAt + 50;
  }));
  stop = true;
  // The producer has to end before maxQueued is read and before the manager it sends through is
  // stopped.
  producer.join();
  EXPECT_GT(log->Count("MV171"), exchangesBefore);  // a new key exchange
  // Both queues full at once give 64 + 256 = 320 entries, the most a sample may show.
  EXPECT_LE(maxQueued, 64u + 256u);
  mgr->Stop();
  testing::ExpectNoSecretIn(*log);
}

}  // namespace
}  // namespace morvia::secure
