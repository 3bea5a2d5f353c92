/*
 * Checks what the session, debug and meter packs contain, and how a bounded queue behaves when
 * full or empty. The session tests build a row with Raw and mostly pass it through Decoded, which
 * serializes it and parses it back, so their expectations apply to the bytes a collector would
 * receive. The debug pack is inspected as built, without that trip. The queue test stands apart
 * and uses a second thread to free a slot.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/blocking_queue.h"
#include "common/debug_message.h"
#include "common/meter.h"
#include "common/raw_data.h"
#include "common/raw_session_pack.h"
#include "common/report_helpers.h"
#include "lib/lang/pack/log_sink_pack.h"

namespace morvia::common {
namespace {

using namespace std::chrono_literals;

// Builds one outbound row with a full process description. Any protocol other than 6 gets the UDP
// category, while the TCP figures from TcpRow stay in the row, so a UDP test also shows that they
// are left out of the record.
RawData Raw(uint8_t protocol, const std::string& saddr, const std::string& daddr, const std::string& nat) {
  auto info = std::make_shared<tagutil::ProcessInfo>();
  info->HostName = "host1";
  info->ProcessTagName = "nginx";
  info->ProcessType = "nginx";
  info->AppName = "web";
  info->LanguageType = "c/c++";
  info->PodID = "pod-uid";
  info->ContainerID = "ctr-id";
  MetricsData m = TcpRow(1500, 2);
  m.Protocol = protocol;
  RawData d;
  d.Tuple = Tuple{40000, 80, saddr, daddr, nat};
  d.Pid = "321";
  d.PInfo = info;
  d.MData = m;
  d.Category = protocol == 6 ? kTcpOutbound : kUdpOutbound;
  // Differs from the last constructor argument in Decoded, so a test can tell that the record
  // keeps the row's own time.
  d.Time = 1700000000123;
  return d;
}

// The record as the collector reads it.
std::shared_ptr<pack::LogSinkPack> Decoded(const RawData& d) {
  RawSessionPack p(std::make_shared<RawData>(d), 5, 6, 1765800000000);
  pack::PackPtr back = pack::ToPack(pack::ToBytesPack(p));
  // Ownership moves only after the cast succeeds: on a mismatch back still owns the pack and frees
  // it, and the caller gets null.
  auto* typed = dynamic_cast<pack::LogSinkPack*>(back.get());
  if (!typed) return nullptr;
  back.release();
  return std::shared_ptr<pack::LogSinkPack>(typed);
}

TEST(RawDataPack, TcpRecordTagsAndFields) {
  auto p = Decoded(Raw(6, "10.0.0.5", "10.0.0.9", "10.1.2.3"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Category, "#tcp_outbound_session_state");
  EXPECT_EQ(p->Time, 1700000000123);
  EXPECT_GT(p->Line, 0);
  // Comparing vectors pins the order of the keys as well as their names.
  EXPECT_EQ(Keys(*p->Tags),
            (std::vector<std::string>{"local_ip", "local_port", "host_tag", "process_tag", "process_type",
                                      "app_name", "language_type", "addinfo_type", "pod_name",
                                      "container_name", "foreign_raw_ip", "foreign_ip", "foreign_port", "pid",
                                      "foreign_pod_id", "foreign_container_id"}));
  // The raw address is the row's daddr and foreign_ip its nat address. Both differ from the local
  // address here, so the foreign pod tag is present but empty.
  EXPECT_EQ(p->Tags->GetString("foreign_raw_ip"), "10.0.0.9");
  EXPECT_EQ(p->Tags->GetString("foreign_ip"), "10.1.2.3");
  EXPECT_EQ(p->Tags->GetString("local_port"), "40000");
  EXPECT_EQ(p->Tags->GetString("foreign_pod_id"), "");
  EXPECT_EQ(Keys(*p->Fields),
            (std::vector<std::string>{
                "row_count.n", "send_packet_count.n", "recv_packet_count.n", "send_packet_size.n",
                "recv_packet_size.n", "session_count.n", "retransmission_timeout.n", "max_latency.n",
                "min_latency.n", "avg_latency.n", "max_jitter.n", "min_jitter.n", "avg_jitter.n",
                "retransmission_count.n", "lost_count.n", "tot_latency.n", "tot_jitter.n"}));
  // The average is the total over the sessions: 3.0 ms / 2 = 1.5 ms.
  EXPECT_EQ(p->Fields->GetString("avg_latency.n"), "1.500000");
  EXPECT_EQ(p->Fields->GetString("max_latency.n"), "2.000000");
  EXPECT_EQ(p->Fields->GetString("tot_latency.n"), "3.000000");
  EXPECT_EQ(p->Fields->GetString("session_count.n"), "2");
}

// A queued record is its bytes only: its row and process description go as
// soon as it is queued, and it weighs what it holds.
TEST(RawDataPack, AQueuedRecordHoldsItsBytesOnly) {
  auto d = std::make_shared<RawData>(Raw(6, "10.0.0.5", "10.0.0.9", "10.1.2.3"));
  std::weak_ptr<const tagutil::ProcessInfo> info = d->PInfo;
  // Shares the row with d, which the next pack still needs. The weak pointer below expires only if
  // neither pack holds on to the row.
  RawSessionPack first(d, 5, 6, 1765800000000);
  const io::Bytes whole = pack::ToBytesPack(first);
  RawSessionPack queued(std::move(d), 5, 6, 1765800000000);
  EXPECT_TRUE(info.expired()) << "the queued record keeps its process description";
  EXPECT_EQ(pack::ToBytesPack(queued), whole);
  EXPECT_GE(queued.QueuedBytes(), whole.size() - 64);
  EXPECT_LE(queued.QueuedBytes(), whole.size() + 256);
}

// Microseconds become "%f" milliseconds without a float conversion while that
// gives the same text; past it (10^12 µs) through the float.
TEST(RawDataPack, MillisecondTextsAreThoseOfTheFloat) {
  for (uint64_t us : {uint64_t{0}, uint64_t{1}, uint64_t{999}, uint64_t{1000}, uint64_t{4294967295},
                      uint64_t{999'999'999'999}, uint64_t{1'000'000'000'000}, uint64_t{123'456'789'012'345'678}}) {
    RawData d = Raw(6, "10.0.0.5", "10.0.0.9", "10.0.0.9");
    // MaxLatency has 32 bits, so larger inputs are clamped while LatencySum takes the full value.
    // For 999'999'999'999 the maximum reads 4294967.295000 and the total 999999999.999000.
    d.MData.MaxLatency = static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX));
    d.MData.LatencySum = us;
    auto p = Decoded(d);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Fields->GetString("max_latency.n"), fmt::format("{:f}", d.MData.MaxLatency / 1000.0)) << us;
    EXPECT_EQ(p->Fields->GetString("tot_latency.n"), fmt::format("{:f}", static_cast<double>(us) / 1000.0)) << us;
  }
}

TEST(RawDataPack, UdpToOwnAddressCarriesOwnPodAndNoTcpFields) {
  RawData d = Raw(17, "10.0.0.5", "10.0.0.5", "10.0.0.5");
  // 2^33 does not fit in 32 bits, so a narrowed counter would not give 8589934592.
  d.MData.SendByte = uint64_t{1} << 33;  // the full 64-bit value here
  auto p = Decoded(d);
  EXPECT_EQ(p->Category, "#udp_outbound_session_state");
  EXPECT_EQ(p->Tags->GetString("foreign_pod_id"), "pod-uid");
  EXPECT_EQ(p->Tags->GetString("foreign_container_id"), "ctr-id");
  EXPECT_EQ(p->Fields->Size(), 7u);
  EXPECT_FALSE(p->Fields->ContainsKey("max_latency.n"));
  EXPECT_EQ(p->Fields->GetString("send_packet_size.n"), "8589934592");
}

// The eight host, process and container tags disappear, yet the foreign pod and container keys
// remain even with no description to fill them.
TEST(RawDataPack, WithoutProcessDescriptionOnlyEndpointTags) {
  RawData d = Raw(6, "::1", "::1", "::1");
  d.PInfo.reset();
  auto p = Decoded(d);
  EXPECT_EQ(Keys(*p->Tags),
            (std::vector<std::string>{"local_ip", "local_port", "foreign_raw_ip", "foreign_ip",
                                      "foreign_port", "pid", "foreign_pod_id", "foreign_container_id"}));
}

TEST(DebugPack, CodeTextAndFields) {
  EXPECT_EQ(DebugText(107), "Interval Function Start");
  EXPECT_EQ(DebugText(301), "BPF Log Message");
  EXPECT_EQ(DebugText(110), "");
  // Without an error the Error key is absent, whereas an empty argument still produces Arg.
  auto p = buildDebugPack(DMessage{107, std::string(DebugText(107)), std::nullopt, 1234, ""}, 5, 6);
  EXPECT_EQ(p->Category, "#DebugMessage");
  EXPECT_EQ(p->Tags->Size(), 0u);
  EXPECT_EQ(p->Time, p->Line);
  EXPECT_EQ(Keys(*p->Fields), (std::vector<std::string>{"Message", "FirstTime", "Arg"}));
  EXPECT_EQ(p->Fields->GetString("FirstTime"), "1234");
  auto e = buildDebugPack(DMessage{6, "x", result::Error{"boom"}, 1, "a"}, 5, 6);
  EXPECT_EQ(Keys(*e->Fields), (std::vector<std::string>{"Message", "Error", "FirstTime", "Arg"}));
  EXPECT_EQ(e->Fields->GetString("Error"), "boom");
}

TEST(DebugMessage, DisabledSinkAcceptsAndDropsSilently) {
  // The sink's state is process-wide, so it is switched off here regardless of what ran earlier.
  DebugStop();
  EXPECT_FALSE(DebugEnabled());
  EXPECT_TRUE(DebugMessage(107).ok());
}

TEST(MeterPack, Layout) {
  auto p = OverTheWire(*buildMeterPack(5, 6));
  EXPECT_EQ(p->Category, "meter");
  EXPECT_EQ(Keys(*p->Tags), (std::vector<std::string>{"mtype", "munit"}));
  EXPECT_EQ(p->Tags->GetString("mtype"), "NPM");
  EXPECT_EQ(p->Tags->GetString("munit"), "agent");
  EXPECT_EQ(p->Data->GetLong("units"), 1);
}

TEST(BlockingQueue, ProducerWaitsForRoomOrGivesUpAtItsDeadline) {
  BlockingQueue<int> q(2);
  q.Put(1);
  q.Put(2);
  // The value given up on must not be stored: the later polls see 1, 2 and 4, never 3.
  EXPECT_FALSE(q.PutUntil(3, std::chrono::steady_clock::now() + 20ms));
  std::thread consumer([&] {
    // The delay lets Put(4) meet a full queue, so that it has to wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(q.Poll(1s), 1);
  });
  q.Put(4);  // returns once the consumer made room
  consumer.join();
  EXPECT_EQ(q.Poll(0ms), 2);
  EXPECT_EQ(q.Poll(0ms), 4);
  EXPECT_FALSE(q.Poll(10ms).has_value());
}

}  // namespace
}  // namespace morvia::common
