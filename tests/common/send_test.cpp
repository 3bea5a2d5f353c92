// The report senders against the real collector, in process on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "common/debug_message.h"
#include "common/meter.h"
#include "common/raw_data.h"
#include "common/report_helpers.h"
#include "common/support/local_collector.h"
#include "common/tag_data.h"
#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/value/float_value.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"

namespace morvia::common {
namespace {

using namespace std::chrono_literals;
using testsupport::CaptureLogger;
using testsupport::LocalCollector;

// The secure session is process-wide, so it is reset on both sides of a test. Without that, an
// identity obtained in one test would still be there in the next, and the checks that expect
// "secure err" would depend on the test order.
class Senders : public ::testing::Test {
 protected:
  void SetUp() override { secure::ResetNet(); }
  void TearDown() override {
    DebugStop();
    secure::ResetNet();
  }
};

// A UDP record to port 53. Its category is what the collector later sees as
// "#udp_outbound_session_state", and the port comes back as the string tag "53".
RawData Raw() {
  RawData d;
  d.Tuple = Tuple{0, 53, "10.0.0.5", "10.0.0.53", "10.0.0.53"};
  d.Pid = "7";
  MetricsData m;
  m.Protocol = 17;
  m.SendCount = 1;
  m.RowCount = 1;
  d.MData = m;
  d.Category = kUdpOutbound;
  d.Time = 1;
  return d;
}

// Each sender is tried first empty and then with one row. The empty one answers "td count zero"
// although there is no session either, so the row count is checked before the identity.
TEST_F(Senders, NothingIsQueuedBeforeTheSessionHasItsIdentity) {
  TagData empty;
  EXPECT_EQ(empty.SendTagData(1).error().message, "td count zero");
  TagData one;
  one.Add(Key("TCP"), TcpRow(100, 1), 1);
  EXPECT_EQ(one.SendTagData(1).error().message, "secure err");
  TagListData tl;
  EXPECT_EQ(tl.SendTagListData(1).error().message, "td count zero");
  tl.Add(TagKey{"1.2.3.4", 1, "", ""}, TagList{});
  EXPECT_EQ(tl.SendTagListData(1).error().message, "secure err");
  EXPECT_FALSE(SendMeterPack());
  EXPECT_EQ(SendLogsinkRawDataFunc(std::make_shared<RawData>(Raw())).error().message, "Get Secure Error");
}

TEST_F(Senders, ReportsMeterAndRawRecordsReachTheCollector) {
  LocalCollector collector;
  // Must come before SetFold below, which takes the object id that the session only has once it is
  // connected.
  collector.ConnectAgent();

  TagData td;
  td.SetFold(secure::GetSecurityMaster().OID(), "Linux_test", "test-agent");
  td.Add(Key("TCP"), TcpRow(2500, 1), 1);
  ASSERT_TRUE(td.SendTagData(testsupport::kPcode).ok());
  TagListData tl;
  tl.Add(TagKey{"10.0.0.5", 8080, "", ""}, TagList{"java", "shop", "host1", "", "", 0});
  ASSERT_TRUE(tl.SendTagListData(testsupport::kPcode).ok());
  ASSERT_TRUE(SendMeterPack());

  RawDataQueue q(10);
  std::atomic<bool> stop{false};
  // The consumer holds references to q and stop, so both must live until the join at the end.
  std::thread consumer([&] { RawDataProcess(q, stop); });
  q.Put(std::make_shared<RawData>(Raw()));

  auto data = collector.WaitFor("TagCountPack", "npm_process_tag_data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].frameCode, secure::NET_SECURE_HIDE);
  auto& p = static_cast<pack::TagCountPack&>(*data[0].pack.pack);
  EXPECT_EQ(p.Pcode, testsupport::kPcode);
  EXPECT_EQ(p.Oid, secure::GetSecurityMaster().OID());
  EXPECT_EQ(p.GetTag("ver"), "Linux_test");
  // Latencies go in as microseconds and come out as milliseconds: 2500 becomes 2.5.
  EXPECT_FLOAT_EQ(static_cast<const value::FloatValue&>(*Column(p, "avg_latency").Get(0)).Val, 2.5f);
  EXPECT_EQ(collector.WaitFor("TagCountPack", "npm_process_tag_list").size(), 1u);
  EXPECT_EQ(collector.WaitFor("TagCountPack", "meter").size(), 1u);
  auto raw = collector.WaitFor("LogSinkPack", "#udp_outbound_session_state");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(static_cast<pack::LogSinkPack&>(*raw[0].pack.pack).Tags->GetString("foreign_port"), "53");
  stop = true;
  consumer.join();
}

// The debug queue is given room for three messages, and nothing can leave it while there is no
// session. Messages 100 and 107 take two places, the failed raw record takes the third, and 108
// finds it full.
TEST_F(Senders, DebugEventsRaisedBeforeTheSessionIsUpArriveOnceItIs) {
  auto log = std::make_shared<CaptureLogger>();
  LocalCollector collector;
  DebugInit(log, 3);
  EXPECT_TRUE(DebugMessage(100, std::nullopt, "Run NPM HostName : h, Version : 1, Hash : x").ok());
  EXPECT_TRUE(DebugMessage(107).ok());
  // A raw record that cannot be sent is retried once, then reported.
  RawDataQueue q(10);
  std::atomic<bool> stop{false};
  std::thread consumer([&] { RawDataProcess(q, stop); });
  q.Put(std::make_shared<RawData>(Raw()));
  ASSERT_TRUE(testsupport::Eventually([&] { return q.Size() == 0; }));
  // An empty queue only shows that the consumer has taken the record. The pause leaves time for
  // the retry and for its failure report to take the third place before the consumer is stopped.
  std::this_thread::sleep_for(100ms);
  stop = true;
  consumer.join();
  // The queue holds three; the fourth is lost with a log line.
  EXPECT_EQ(DebugMessage(108).error().message, "Debug Message Channel Full");
  EXPECT_TRUE(log->Has("Debug Message Channel Full"));

  // Connecting only now shows that the waiting messages survive until a session exists.
  collector.ConnectAgent();
  auto got = collector.WaitFor("LogSinkPack", "#DebugMessage", 3);
  ASSERT_EQ(got.size(), 3u);
  // The cast is unchecked, but WaitFor has already selected packs by the LogSinkPack name. The
  // index follows arrival order, which the checks below expect to be the order of raising.
  auto fields = [&](size_t i) { return static_cast<pack::LogSinkPack&>(*got[i].pack.pack).Fields; };
  EXPECT_EQ(fields(0)->GetString("Message"), "Run Init Ok");
  EXPECT_EQ(fields(0)->GetString("Arg"), "Run NPM HostName : h, Version : 1, Hash : x");
  EXPECT_EQ(fields(1)->GetString("Message"), "Interval Function Start");
  // A message raised without an error has no Error key at all, rather than an empty one.
  EXPECT_FALSE(fields(1)->ContainsKey("Error"));
  EXPECT_EQ(fields(2)->GetString("Message"), "RawData Send Fail");
  EXPECT_EQ(fields(2)->GetString("Error"), "Get Secure Error");
}

}  // namespace
}  // namespace morvia::common
