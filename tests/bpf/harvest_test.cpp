// The harvest on the real kernel maps (filled from user space: kprobes do not
// attach on the host) with the real process scanner and /proc.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <bpf/libbpf.h>
#include <fmt/format.h>

#include "bpf/bpf_fixtures.h"
#include "bpf/collector.h"
#include "bpf/map_reader.h"
#include "bpf/preexisting.h"
#include "common/support/local_collector.h"
#include "lib/metrics/metrics.h"

namespace morvia::bpf {
namespace {

using common::MergeKey;
using common::MetricsData;
using testsupport::CaptureLogger;

class Harvest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto o = BpfObjects::Open("");
    ASSERT_TRUE(o) << o.error().message;
    ASSERT_TRUE((*o)->Load());
    objects_ = std::move(*o).release();
  }
  static void TearDownTestSuite() {
    delete objects_;
    objects_ = nullptr;
  }

  void SetUp() override {
    maps_ = HarvestMaps::From(*objects_);
    for (const Map* m : {&maps_.sessionStateMap, &maps_.tcpStateMap, &maps_.closeStateMap,
                         &maps_.udpSessionStateMap0, &maps_.udpSessionStateMap1, &maps_.mapClearCheck})
      (void)ReadMapBytes(*m, true);
    ASSERT_TRUE(maps_.udpSwitchIndex.Update(uint8_t{0}, uint8_t{1}));  // as the loader leaves it
    CollectorSettings s;
    s.tagging.hostName = "host1";
    collector_ = std::make_unique<Collector>(s, 99, log_, nullptr, scanner_);
    collector_->AttachMaps(maps_);
    collector_->SetTraceSink(&trace_);
    collector_->Tagger().SetRawQueue(&raw_);
  }

  // The minute's rows by foreign address and port.
  const MetricsData* TagRow(int category, const std::string& foreignIP, uint16_t foreignPort) {
    for (const auto& [k, r] : collector_->Merge().tagMergeDataMap[category])
      if (k.ForeignIP == foreignIP && k.ForeignPort == foreignPort) return &r;
    return nullptr;
  }
  const MergeKey* TagKeyOf(int category, const std::string& foreignIP) {
    for (const auto& [k, r] : collector_->Merge().tagMergeDataMap[category])
      if (k.ForeignIP == foreignIP) return &k;
    return nullptr;
  }
  void NewMinute() {
    for (auto& t : collector_->Merge().tagMergeDataMap) t.clear();
  }

  static BpfObjects* objects_;
  HarvestMaps maps_;
  std::shared_ptr<CaptureLogger> log_ = std::make_shared<CaptureLogger>();
  tagutil::Scanner scanner_;
  RecordingTrace trace_;
  common::RawDataQueue raw_{1000};
  std::unique_ptr<Collector> collector_;
};
BpfObjects* Harvest::objects_ = nullptr;

TEST_F(Harvest, OpenClosedAndUdpSessionsOverThreeIntervals) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  auto a = TcpKey(self, "10.0.0.5", 40000, "10.0.0.9", 443);
  auto b = TcpKey(self, "10.0.0.5", 40001, "10.0.0.9", 443);  // no TCP figures in the kernel
  auto c = TcpKey(self, "10.0.0.5", 40002, "10.0.0.8", 80);   // closed in the first interval
  auto d = TcpKey(self, "10.0.0.5", 5353, "10.0.0.53", 53);   // UDP, quiet after the first interval
  ASSERT_TRUE(maps_.sessionStateMap.Update(a, Counters(6, MV_DIRECTION_OUT, 10, 1000, 8, 4000)));
  ASSERT_TRUE(maps_.tcpStateMap.Update(a, Quality(1, 0, 1500, 300, 204)));
  ASSERT_TRUE(maps_.sessionStateMap.Update(b, Counters(6, MV_DIRECTION_OUT, 5, 500)));
  CloseStateValue closed = Zeroed<CloseStateValue>();
  closed.sessionState = Counters(6, MV_DIRECTION_OUT, 3, 300);
  closed.tcpState = Quality(0, 0, 800, 80, 200);
  ASSERT_TRUE(maps_.closeStateMap.Update(c, closed));
  ASSERT_TRUE(maps_.udpSessionStateMap1.Update(d, Counters(17, MV_DIRECTION_OUT, 2, 64, 2, 128, 42)));

  collector_->Harvest();
  // The kernel maps after the first harvest.
  EXPECT_EQ(maps_.udpSwitchIndex.Lookup<uint8_t>(uint8_t{0}), uint8_t{0});
  EXPECT_EQ(ReadMapBytes(maps_.udpSessionStateMap1, false).count, 0u);
  EXPECT_EQ(ReadMapBytes(maps_.closeStateMap, false).count, 0u);
  EXPECT_EQ(ReadMapBytes(maps_.sessionStateMap, false).count, 2u);
  EXPECT_EQ(collector_->CloseTable().size(), 2u);

  const MetricsData* ab = TagRow(kCategoryTcp, "10.0.0.9", 443);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->RowCount, 2u);
  EXPECT_EQ(ab->SendCount, 15u);
  EXPECT_EQ(ab->SendByte, 1500u + 15u * 66u);
  EXPECT_EQ(ab->MaxLatency, 1500u);
  EXPECT_EQ(ab->MinLatency, 1500u);  // the session without figures is no sample
  EXPECT_EQ(ab->Samples, 1u);
  EXPECT_EQ(ab->Hll->Cardinality(), 2);
  const MergeKey* abKey = TagKeyOf(kCategoryTcp, "10.0.0.9");
  EXPECT_EQ(abKey->LocalPort, 0);
  EXPECT_EQ(abKey->Direction, "OUT");
  EXPECT_EQ(abKey->HostName, "host1");
  auto self_ =
      scanner_.ProcessScan(static_cast<int32_t>(self), "host1", "10.0.0.5", "0", false, nullptr, *log_);
  ASSERT_TRUE(self_);
  EXPECT_EQ(abKey->ProcessName, (*self_)->ProcessTagName);
  EXPECT_EQ(ab->CmdLine, (*self_)->CmdLine);
  ASSERT_TRUE(TagRow(kCategoryTcp, "10.0.0.8", 80));
  EXPECT_EQ(TagRow(kCategoryTcp, "10.0.0.8", 80)->SendCount, 3u);
  const MetricsData* udp = TagRow(kCategoryUdp, "10.0.0.53", 53);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->RecvByte, 128u + 2u * 42u);
  EXPECT_EQ(raw_.Size(), 3u);
  EXPECT_EQ(trace_.offers.size(), 2u);  // the two outbound TCP rows
  EXPECT_EQ(trace_.iterations, 1);
  EXPECT_EQ(trace_.reloads, 1);

  // Interval 2: a closes-and-reopens-like growth on a; c and d are gone.
  NewMinute();
  ASSERT_TRUE(maps_.sessionStateMap.Update(a, Counters(6, MV_DIRECTION_OUT, 20, 2000, 8, 4000)));
  collector_->Harvest();
  ab = TagRow(kCategoryTcp, "10.0.0.9", 443);
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->SendCount, 10u);
  EXPECT_EQ(ab->RowCount, 1u);
  const MetricsData* cEnd = TagRow(kCategoryTcp, "10.0.0.8", 80);
  ASSERT_TRUE(cEnd);
  EXPECT_EQ(cEnd->Type, common::kTypeCloseEvent);
  EXPECT_EQ(cEnd->SendCount, 0u);
  EXPECT_EQ(cEnd->RowCount, 0u);
  EXPECT_FALSE(cEnd->Hll);
  const MetricsData* dEnd = TagRow(kCategoryUdp, "10.0.0.53", 53);
  ASSERT_TRUE(dEnd);
  EXPECT_EQ(dEnd->Type, common::kTypeCloseEvent);
  EXPECT_EQ(raw_.Size(), 4u);  // session-end rows are not logged raw

  // Interval 3: nothing after the session-end rows.
  NewMinute();
  collector_->Harvest();
  EXPECT_FALSE(TagRow(kCategoryTcp, "10.0.0.8", 80));
  EXPECT_FALSE(TagRow(kCategoryUdp, "10.0.0.53", 53));
  EXPECT_TRUE(collector_->CloseTable().empty());
}

TEST_F(Harvest, CloseFollowedByTrafficOnTheSameMergedKeyGivesNoSessionEndRow) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  auto open = TcpKey(self, "10.0.0.5", 40000, "10.0.0.9", 443);
  auto gone = TcpKey(self, "10.0.0.5", 40001, "10.0.0.9", 443);
  ASSERT_TRUE(maps_.sessionStateMap.Update(open, Counters(6, MV_DIRECTION_OUT, 1, 10)));
  ASSERT_TRUE(maps_.tcpStateMap.Update(open, Quality(0, 0, 900, 90, 200)));
  CloseStateValue closed = Zeroed<CloseStateValue>();
  closed.sessionState = Counters(6, MV_DIRECTION_OUT, 3, 300);
  closed.tcpState = Quality(0, 0, 700, 70, 200);
  ASSERT_TRUE(maps_.closeStateMap.Update(gone, closed));
  collector_->Harvest();

  NewMinute();
  ASSERT_TRUE(maps_.sessionStateMap.Update(open, Counters(6, MV_DIRECTION_OUT, 4, 40)));
  collector_->Harvest();
  const MetricsData* r = TagRow(kCategoryTcp, "10.0.0.9", 443);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->RowCount, 1u);
  EXPECT_EQ(r->MinLatency, 900u);
  EXPECT_EQ(r->Type, common::kTypeSession);
}

// Ended sessions are drained every second between harvests: more closes in
// one interval than closeStateMap holds all count.
TEST_F(Harvest, DrainsBetweenHarvestsKeepMoreEndedSessionsThanAMapHolds) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  const uint32_t capacity = maps_.closeStateMap.MaxEntries();
  const uint32_t total = 14'000;
  ASSERT_GT(total, capacity);
  CloseStateValue closed = Zeroed<CloseStateValue>();
  closed.sessionState = Counters(6, MV_DIRECTION_OUT, 2, 200);
  closed.tcpState = Quality(0, 0, 500, 50, 200);
  uint32_t stored = 0;
  for (uint32_t i = 0; i < total; ++i) {
    auto k = TcpKey(self, "10.0.0.5", static_cast<uint16_t>(10000 + i % 50000), "10.0.0.9", 443);
    k.fourTuple.saddr += i / 50000;
    if (maps_.closeStateMap.Update(k, closed)) ++stored;
    if (i % 2000 == 1999) collector_->Drain();  // about 2,000 closes a second
  }
  EXPECT_EQ(stored, total);
  // The UDP map the kernel writes now, as the switch index says.
  auto activeUdp = [&]() -> const Map& {
    return maps_.udpSwitchIndex.Lookup<uint8_t>(uint8_t{0}) == uint8_t{0} ? maps_.udpSessionStateMap0
                                                                           : maps_.udpSessionStateMap1;
  };
  ASSERT_TRUE(activeUdp().Update(TcpKey(self, "10.0.0.5", 5353, "10.0.0.53", 53),
                                 Counters(17, MV_DIRECTION_OUT, 2, 64, 2, 128, 42)));
  collector_->Drain();
  ASSERT_TRUE(activeUdp().Update(TcpKey(self, "10.0.0.5", 5353, "10.0.0.53", 53),
                                 Counters(17, MV_DIRECTION_OUT, 3, 96, 0, 0, 42)));
  collector_->Harvest();
  const MetricsData* r = TagRow(kCategoryTcp, "10.0.0.9", 443);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SendCount, 2 * total);
  EXPECT_EQ(r->RowCount, total);
  EXPECT_NEAR(r->Hll->Cardinality(), total, total * 0.1);
  const MetricsData* udp = TagRow(kCategoryUdp, "10.0.0.53", 53);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->SendCount, 5u);  // two drains, one flow, one sample
  EXPECT_EQ(udp->RowCount, 1u);
  EXPECT_EQ(ReadMapBytes(maps_.closeStateMap, false).count, 0u);

  // A drain that finds the map full says so in the minute's log.
  collector_->MinuteLog();
  EXPECT_FALSE(log_->Has("drainEnded"));
  metrics::Counter& fullDrains = metrics::GetCounter("morvia_map_full_drains_total", {"closeStateMap"});
  const uint64_t fullBefore = fullDrains.Value();
  for (uint32_t i = 0; i < capacity; ++i)
    ASSERT_TRUE(maps_.closeStateMap.Update(TcpKey(self, "10.0.1.5", static_cast<uint16_t>(i + 1), "10.0.0.9", 443),
                                           closed));
  collector_->Drain();
  collector_->MinuteLog();
  EXPECT_TRUE(log_->Has("drainEnded ended-session map full at 1 drains (last 60s)"));
  EXPECT_EQ(fullDrains.Value() - fullBefore, 1u);
}

// The kernel's loss counters (one per CPU) as the drains read them: the
// growth goes to the metrics at once and to one log line per cause a minute.
TEST_F(Harvest, KernelLossCountsReachTheMetricsAndTheMinuteLog) {
  const int cpus = libbpf_num_possible_cpus();
  ASSERT_GT(cpus, 0);
  auto setCounts = [&](uint32_t cause, uint64_t perCpu) {
    std::vector<uint64_t> v(static_cast<std::size_t>(cpus), perCpu);
    ASSERT_TRUE(maps_.lossCount.UpdateBytes(&cause, v.data(), 0));
  };
  for (uint32_t i = 0; i < MV_LOSS_CAUSES; ++i) setCounts(i, 0);
  collector_->Drain();  // the baseline of a fresh collector is zero
  auto& ended = metrics::GetCounter("morvia_dropped_total", {"ended_session", "map_full"});
  auto& udp = metrics::GetCounter("morvia_dropped_total", {"udp_datagram", "map_full"});
  const uint64_t endedBefore = ended.Value(), udpBefore = udp.Value();

  setCounts(MV_LOSS_CLOSE_STATE_FULL, 3);
  setCounts(MV_LOSS_UDP_STATE_FULL, 1);
  collector_->Drain();
  EXPECT_EQ(ended.Value() - endedBefore, 3u * cpus);
  setCounts(MV_LOSS_CLOSE_STATE_FULL, 5);
  collector_->Drain();
  EXPECT_EQ(ended.Value() - endedBefore, 5u * cpus);
  EXPECT_EQ(udp.Value() - udpBefore, 1u * cpus);

  collector_->MinuteLog();
  EXPECT_TRUE(log_->Has(fmt::format("CloseStateLost close state map full, ended sessions lost={} (last 60s)",
                                    5 * cpus)));
  EXPECT_TRUE(log_->Has(fmt::format("UdpStateLost udp state map full, datagrams lost={} (last 60s)", cpus)));
  EXPECT_FALSE(log_->Has("SessionInfoLost"));
  // A minute without losses logs none; counters of a reloaded object start over.
  collector_->MinuteLog();
  EXPECT_EQ(log_->Count("CloseStateLost"), 1u);
  setCounts(MV_LOSS_CLOSE_STATE_FULL, 1);
  collector_->Drain();
  EXPECT_EQ(ended.Value() - endedBefore, 6u * cpus);
  for (uint32_t i = 0; i < MV_LOSS_CAUSES; ++i) setCounts(i, 0);
}

// A process that exits before its sessions are first read (a CLI call, a
// cron job): /proc no longer knows it, the kernel's record of it names it.
TEST_F(Harvest, AProcessGoneBeforeItsFirstReadIsNamedFromTheKernelsRecord) {
  auto gonePid = [] {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return static_cast<uint32_t>(child);
  };
  const uint32_t named = gonePid(), unnamed = gonePid();
  ProcessRecord rec = Zeroed<ProcessRecord>();
  std::memcpy(rec.comm, "python3", 7);
  const char args[] = "python3\0/opt/jobs/nightly_sync.py\0--password=hunter2\0";
  rec.argsLen = sizeof args - 1;
  std::memcpy(rec.args, args, rec.argsLen);
  ASSERT_TRUE(maps_.processRecordMap.Update(named, rec));

  // The fault: read at the harvest, the process is the placeholder.
  auto scan = scanner_.ProcessScan(static_cast<int32_t>(named), "host1", "", "", false, nullptr, *log_);
  ASSERT_TRUE(scan);
  EXPECT_EQ((*scan)->ProcessName, tagutil::kTemporaryProcess);

  CloseStateValue closed = Zeroed<CloseStateValue>();
  closed.sessionState = Counters(6, MV_DIRECTION_OUT, 4, 400);
  ASSERT_TRUE(maps_.closeStateMap.Update(TcpKey(named, "10.0.0.5", 41000, "10.0.0.9", 5432), closed));
  ASSERT_TRUE(maps_.closeStateMap.Update(TcpKey(unnamed, "10.0.0.5", 41001, "10.0.0.8", 5432), closed));
  collector_->Harvest();
  const MergeKey* k = TagKeyOf(kCategoryTcp, "10.0.0.9");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->ProcessName, "nightly_sync.py");  // a Python program is named after its script
  EXPECT_EQ(k->ProcessType, "nightly_sync.py");
  EXPECT_EQ(k->HostName, "host1");
  EXPECT_EQ(TagRow(kCategoryTcp, "10.0.0.9", 5432)->CmdLine, "python3 /opt/jobs/nightly_sync.py --password=***");
  const MergeKey* none = TagKeyOf(kCategoryTcp, "10.0.0.8");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ProcessType, tagutil::kTemporaryProcess);  // nothing recorded: still the placeholder
  (void)maps_.processRecordMap.Delete(named);
}

// A key reused within an interval (a fixed source port): the old session's
// close record and the new session's reading each count once.
TEST_F(Harvest, AKeyReusedWithinAnIntervalCountsEachSessionOnce) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  auto k = TcpKey(self, "10.0.0.5", 5000, "10.0.0.9", 443);
  ASSERT_TRUE(maps_.sessionStateMap.Update(k, Counters(6, MV_DIRECTION_OUT, 1000, 1000)));
  collector_->Harvest();
  NewMinute();
  // The old session ends at 1,500 segments; a new one on the same key has sent 20.
  CloseStateValue closed = Zeroed<CloseStateValue>();
  closed.sessionState = Counters(6, MV_DIRECTION_OUT, 1500, 1500);
  ASSERT_TRUE(maps_.closeStateMap.Update(k, closed));
  ASSERT_TRUE(maps_.sessionStateMap.Update(k, Counters(6, MV_DIRECTION_OUT, 20, 20)));
  collector_->Harvest();
  const MetricsData* r = TagRow(kCategoryTcp, "10.0.0.9", 443);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SendCount, 500u + 20u);

  // Two sessions of one key ended before a drain: the kernel folds the
  // second into the waiting record, which is then two samples.
  NewMinute();
  auto k2 = TcpKey(self, "10.0.0.5", 5001, "10.0.0.9", 8443);
  CloseStateValue both = Zeroed<CloseStateValue>();
  both.sessionState = Counters(6, MV_DIRECTION_OUT, 10 + 20, 1000 + 2000);
  both.folded = 1;
  ASSERT_TRUE(maps_.closeStateMap.Update(k2, both));
  collector_->Harvest();
  const MetricsData* f = TagRow(kCategoryTcp, "10.0.0.9", 8443);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->SendCount, 30u);
  EXPECT_EQ(f->RowCount, 2u);
}

// Sessions open at the start are found in the socket tables of every
// network namespace; their first reading is only a baseline.
TEST_F(Harvest, SessionsOpenAtTheStartCountFromTheirFirstReading) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int sfd = ::accept(lfd, nullptr, nullptr);
  sockaddr_in c{};
  len = sizeof c;
  ::getsockname(cfd, reinterpret_cast<sockaddr*>(&c), &len);
  const uint16_t serverPort = ntohs(a.sin_port), clientPort = ntohs(c.sin_port);

  collector_->Merge().preexisting = PreexistingSessions::Scan("/proc");
  const uint32_t self = static_cast<uint32_t>(::getpid());
  auto client = TcpKey(self, "127.0.0.1", clientPort, "127.0.0.1", serverPort);
  auto server = TcpKey(self, "127.0.0.1", serverPort, "127.0.0.1", clientPort);
  EXPECT_TRUE(collector_->Merge().preexisting.Contains(client.fourTuple));
  EXPECT_TRUE(collector_->Merge().preexisting.Contains(server.fourTuple));
  // A 6 GB lifetime before the start is no traffic of this interval.
  ASSERT_TRUE(maps_.sessionStateMap.Update(client, Counters(6, MV_DIRECTION_OUT, 4'000'000, 6'000'000'000)));
  collector_->Harvest();
  EXPECT_FALSE(TagRow(kCategoryTcp, "127.0.0.1", serverPort));
  ASSERT_TRUE(maps_.sessionStateMap.Update(client, Counters(6, MV_DIRECTION_OUT, 4'000'010, 6'000'001'000)));
  collector_->Harvest();
  const MetricsData* r = TagRow(kCategoryTcp, "127.0.0.1", serverPort);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SendCount, 10u);
  EXPECT_EQ(r->SendByte, 1000u + 10u * 66u);
  // A new session to the same listening port was seen to begin: all of it counts.
  NewMinute();
  ASSERT_TRUE(maps_.sessionStateMap.Update(TcpKey(self, "127.0.0.1", serverPort, "127.0.0.1", 1),
                                           Counters(6, MV_DIRECTION_IN, 5, 500)));
  collector_->Harvest();
  ASSERT_TRUE(TagRow(kCategoryTcp, "127.0.0.1", 0));
  EXPECT_EQ(TagRow(kCategoryTcp, "127.0.0.1", 0)->SendCount, 5u);
  ::close(sfd);
  ::close(cfd);
  ::close(lfd);
}

TEST_F(Harvest, VanishedProcessAndIPv6) {
  // No such process: the row is attributed to the placeholder and the harvest goes on.
  auto k = V6Key(0x7ffffff0, "fd00::5", 40000, "fd00::9", 8443);
  ASSERT_TRUE(maps_.sessionStateMap.Update(k, Counters(6, MV_DIRECTION_OUT, 2, 20)));
  collector_->Harvest();
  const MergeKey* key = TagKeyOf(kCategoryTcp, "fd00::9");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->LocalIP, "fd00::5");
  EXPECT_EQ(key->ProcessType, tagutil::kTemporaryProcess);
}

TEST_F(Harvest, MapFullMarksAreReportedOnceAndCleared) {
  ASSERT_TRUE(maps_.mapClearCheck.Update(uint8_t{SESSION_STATE_MAP}, uint8_t{1}));
  collector_->MapOverCheck();
  EXPECT_EQ(log_->Count("SessionStateOver session state map clear check"), 1u);
  EXPECT_FALSE(log_->Has("SessionInfoOver"));
  EXPECT_FALSE(maps_.mapClearCheck.Lookup<uint8_t>(uint8_t{SESSION_STATE_MAP}).has_value());
  collector_->MapOverCheck();
  EXPECT_EQ(log_->Count("SessionStateOver"), 1u);
  // The kernel marks the ended-session maps too when an insert finds them full.
  ASSERT_TRUE(maps_.mapClearCheck.Update(uint8_t{CLOSE_STATE_MAP}, uint8_t{1}));
  ASSERT_TRUE(maps_.mapClearCheck.Update(uint8_t{UDP_STATE_MAP}, uint8_t{1}));
  collector_->MapOverCheck();
  EXPECT_TRUE(log_->Has("CloseStateOver close state map full, ended sessions lost"));
  EXPECT_TRUE(log_->Has("UdpStateOver udp state map full, flows lost"));
}

TEST_F(Harvest, DetachedMapsLeaveTheHarvestRunning) {
  collector_->DetachMaps();
  collector_->Harvest();
  collector_->MapOverCheck();
  EXPECT_EQ(trace_.iterations, 1);
}

TEST_F(Harvest, BothMapReadsSeeEveryEntryOnceAndDrainWhenAsked) {
  for (uint16_t i = 0; i < 300; ++i)
    ASSERT_TRUE(
        maps_.closeStateMap.Update(TcpKey(1, "10.0.0.5", i, "10.0.0.9", 80), Zeroed<CloseStateValue>()));
  EXPECT_EQ(ReadMapBytesByWalk(maps_.closeStateMap, false).count, 300u);
  EXPECT_EQ(ReadMapBytes(maps_.closeStateMap, false).count, 300u);
  EXPECT_EQ(ReadMapBytesByWalk(maps_.closeStateMap, true).count, 300u);
  EXPECT_EQ(ReadMapBytes(maps_.closeStateMap, false).count, 0u);
  for (uint16_t i = 0; i < 300; ++i)
    ASSERT_TRUE(
        maps_.closeStateMap.Update(TcpKey(1, "10.0.0.5", i, "10.0.0.9", 80), Zeroed<CloseStateValue>()));
  EXPECT_EQ(ReadMapBytes(maps_.closeStateMap, true).count, 300u);
  EXPECT_EQ(ReadMapBytesByWalk(maps_.closeStateMap, false).count, 0u);
}

TEST_F(Harvest, HostLocalDropsAreCountedAndLoggedOncePerMinute) {
  CollectorSettings s;
  s.tagging.excludeHostLocal = true;
  Collector c(s, 99, log_, nullptr, scanner_);
  auto snapshots = netstats::Netstats::Create(procinfo::ProcFs("/proc"));
  ASSERT_TRUE(snapshots);
  c.SetSnapshots(std::make_unique<netstats::Netstats>(std::move(*snapshots)));
  c.AttachMaps(maps_);
  const uint32_t self = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(maps_.sessionStateMap.Update(TcpKey(self, "127.0.0.1", 40000, "127.0.0.1", 6379),
                                           Counters(6, MV_DIRECTION_OUT, 2, 20)));
  ASSERT_TRUE(maps_.sessionStateMap.Update(TcpKey(self, "127.0.0.1", 40001, "127.0.0.1", 6380),
                                           Counters(6, MV_DIRECTION_OUT, 2, 20)));
  c.Harvest();
  c.MinuteLog();
  EXPECT_TRUE(log_->Has("excludeHostLocal dropped=2 (last 60s)"));
  c.MinuteLog();
  EXPECT_TRUE(log_->Has("excludeHostLocal dropped=0 (last 60s)"));
}

// The scheduler's snapshot step: a socket table that cannot be read keeps
// the last snapshot for that interval; the worker goes on.
TEST_F(Harvest, UnreadableSocketTableKeepsTheSnapshotAndTheWorker) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/mv_harvest_proc_XXXXXX";
  const fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "net");
  const char* header = "  sl  local_address rem_address   st tx rx tr tm retr uid timeout inode\n";
  std::ofstream(root / "net" / "tcp") << header
                                      << "   0: 0101010A:0050 00000000:0000 0A 00000000:00000000 00:00000000 "
                                         "00000000 0 0 1 1\n";
  std::ofstream(root / "net" / "udp") << header;
  auto snapshots = netstats::Netstats::Create(procinfo::ProcFs(root.string()), netstats::SocketSource::kProcTables);
  ASSERT_TRUE(snapshots) << snapshots.error().message;
  collector_->SetSnapshots(std::make_unique<netstats::Netstats>(std::move(*snapshots)));
  fs::remove(root / "net" / "tcp");
  collector_->ReloadSnapshots();
  collector_->ReloadSnapshots();
  EXPECT_TRUE(log_->Has("snapshot kept:"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace morvia::bpf
