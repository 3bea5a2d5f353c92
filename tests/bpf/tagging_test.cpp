// Session tagging with the real process scanner and the host's own address
// snapshots, and the minute report against the in-process collector.
#include "bpf/tagging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "bpf/bpf_fixtures.h"
#include "common/support/local_collector.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/list_value.h"
#include "lib/net/secure/net.h"

namespace morvia::bpf {
namespace {

using common::MetricsData;
using testsupport::CaptureLogger;

MetricsData Row(uint8_t protocol, uint8_t direction) {
  MetricsData r;
  r.Protocol = protocol;
  r.Direction = direction;
  r.SendCount = 3;
  r.RowCount = 1;
  r.AvgLatency = 1200;
  r.AvgJitter = 150;
  r.Rto = 204;
  r.Type = common::kTypeSession;
  return r;
}

class Tagging : public ::testing::Test {
 protected:
  std::unique_ptr<SessionTagger> Tagger(TaggingOptions opt = {}) {
    if (opt.hostName.empty()) opt.hostName = "host1";
    auto t = std::make_unique<SessionTagger>(opt, merge_, scanner_, nullptr, log_);
    t->SetTraceSink(&trace_);
    t->SetRawQueue(&raw_);
    t->BeginPass();
    return t;
  }
  const common::MergeKey* OnlyKey(int category) {
    if (merge_.tagMergeDataMap[category].size() != 1) return nullptr;
    return &merge_.tagMergeDataMap[category].begin()->first;
  }
  const MetricsData* OnlyRow(int category) {
    if (merge_.tagMergeDataMap[category].size() != 1) return nullptr;
    return &merge_.tagMergeDataMap[category].begin()->second;
  }

  uint32_t self_ = static_cast<uint32_t>(::getpid());
  SessionMerge merge_;
  tagutil::Scanner scanner_;
  CaptureLogger log_;
  RecordingTrace trace_;
  common::RawDataQueue raw_{100};
};

TEST_F(Tagging, DestinationNatDecidesFlagAndForeignAddress) {
  struct Case {
    const char* nat;
    int natOption;
    int wantFlag;
    const char* wantForeign;
  };
  for (const Case& c : {Case{"10.1.2.3", 1, 1, "10.1.2.3"}, Case{"10.1.2.3", 0, 1, "10.0.0.1"},
                        Case{"10.0.0.1", 1, 0, "10.0.0.1"}, Case{"", 1, 0, "10.0.0.1"}}) {
    merge_.tagMergeDataMap[kCategoryTcp].clear();
    trace_.offers.clear();
    auto t = Tagger();
    MetricsData r = Row(6, MV_DIRECTION_OUT);
    r.NatDaddr = c.nat;
    ASSERT_TRUE(t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.1", 80), r, c.natOption).ok());
    const common::MergeKey* k = OnlyKey(kCategoryTcp);
    ASSERT_TRUE(k) << c.nat;
    EXPECT_EQ(k->ForeignIP, c.wantForeign) << c.nat << " " << c.natOption;
    EXPECT_EQ(OnlyRow(kCategoryTcp)->NatFlag, c.wantFlag) << c.nat;
    // The trace destination is the translated one.
    ASSERT_EQ(trace_.offers.size(), 1u);
    EXPECT_EQ(trace_.offers[0].first.ForeignIP, c.wantFlag ? std::string(c.nat) : "10.0.0.1");
  }
}

TEST_F(Tagging, TraceOffersOnlyForOutboundTcpToAnotherAddress) {
  auto t = Tagger();
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.9", 443), Row(6, MV_DIRECTION_OUT), 1).ok());
  ASSERT_EQ(trace_.offers.size(), 1u);
  const auto& [lat, jit] = trace_.offers[0];
  EXPECT_EQ(lat.LocalIP, "10.0.0.5");
  EXPECT_EQ(lat.ForeignPort, 443);
  EXPECT_EQ(lat.Ipv, MV_IPV4_MARKER);
  EXPECT_EQ(lat.Latency, 1200u);
  EXPECT_EQ(lat.Jitter, 150u);
  EXPECT_EQ(lat.Rto, 204u);
  EXPECT_EQ(jit.ForeignIP, lat.ForeignIP);
  EXPECT_EQ(jit.Latency, lat.Latency);

  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 8080, "10.0.0.9", 0), Row(6, MV_DIRECTION_IN), 1).ok());
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.5", 9000), Row(6, MV_DIRECTION_OUT), 1).ok());
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.7", 53), Row(17, MV_DIRECTION_OUT), 1).ok());
  EXPECT_EQ(trace_.offers.size(), 1u);
}

TEST_F(Tagging, TagListEntriesAndRawRecords) {
  TaggingOptions opt;
  opt.publicIP = "203.0.113.7";
  auto t = Tagger(opt);
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.9", 443), Row(6, MV_DIRECTION_OUT), 1).ok());
  MetricsData in = Row(6, MV_DIRECTION_IN);
  ASSERT_TRUE(t->sessionCheck(TcpKey(self_, "10.0.0.5", 8080, "10.0.0.9", 0), in, 1).ok());
  MetricsData end = Row(17, MV_DIRECTION_OUT);
  end.Type = common::kTypeCloseEvent;
  ASSERT_TRUE(t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.53", 53), end, 1).ok());

  auto& tcp = t->TagListMap[kCategoryTcp];
  ASSERT_TRUE(tcp.count(common::TagKey{"10.0.0.5", 0, "", ""}));
  EXPECT_EQ((tcp[common::TagKey{"10.0.0.5", 0, "", ""}].LocalInBound), 1);
  EXPECT_EQ((tcp[common::TagKey{"10.0.0.5", 8080, "", ""}].LocalInBound), 0);
  EXPECT_TRUE(tcp.count(common::TagKey{"203.0.113.7", 8080, "", ""}));  // the public address too, TCP only
  EXPECT_EQ(tcp.size(), 4u);
  EXPECT_EQ(t->TagListMap[kCategoryUdp].size(), 1u);
  EXPECT_FALSE(t->TagListMap[kCategoryUdp].count(common::TagKey{"203.0.113.7", 0, "", ""}));

  // Two traffic rows went to the raw log; the session-end row did not.
  ASSERT_EQ(raw_.Size(), 2u);
  auto first = raw_.Poll(std::chrono::milliseconds(0));
  EXPECT_EQ((*first)->Category, "tcp_outbound_session_state");
  EXPECT_EQ((*first)->Pid, std::to_string(self_));
  EXPECT_EQ((*first)->Tuple.DNatAddr, "10.0.0.9");
  auto second = raw_.Poll(std::chrono::milliseconds(0));
  EXPECT_EQ((*second)->Category, "tcp_inbound_session_state");
}

TEST_F(Tagging, HostLocalSessionsAreDroppedWhenAsked) {
  auto snapshots = netstats::Netstats::Create(procinfo::ProcFs("/proc"));
  ASSERT_TRUE(snapshots) << snapshots.error().message;
  TaggingOptions opt;
  opt.excludeHostLocal = true;
  auto t = Tagger(opt);
  t->SetSnapshots(&*snapshots);
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "127.0.0.1", 0, "127.0.0.1", 6379), Row(6, MV_DIRECTION_OUT), 1).ok());
  EXPECT_EQ(t->ExcludedHostLocalCount().load(), 1u);
  EXPECT_TRUE(merge_.tagMergeDataMap[kCategoryTcp].empty());
  EXPECT_TRUE(t->TagListMap[kCategoryTcp].empty());
  EXPECT_EQ(raw_.Size(), 0u);
  // A peer elsewhere is kept.
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "127.0.0.1", 0, "192.0.2.1", 80), Row(6, MV_DIRECTION_OUT), 1).ok());
  EXPECT_EQ(merge_.tagMergeDataMap[kCategoryTcp].size(), 1u);

  auto local = [](std::string_view ip) { return ip == "10.0.0.5" || ip == "10.0.0.6"; };
  EXPECT_TRUE(isHostLocal(common::Tuple{0, 0, "10.0.0.5", "10.0.0.6", "10.0.0.6"}, local));
  EXPECT_TRUE(isHostLocal(common::Tuple{0, 0, "10.0.0.5", "10.0.0.6", ""}, local));
  EXPECT_FALSE(isHostLocal(common::Tuple{0, 0, "10.0.0.5", "10.0.0.6", "10.9.9.9"}, local));
  EXPECT_FALSE(isHostLocal(common::Tuple{0, 0, "10.0.0.5", "10.9.9.9", "10.9.9.9"}, local));
}

TEST_F(Tagging, RawQueueFullWaitsItsBudgetThenGoesOn) {
  common::RawDataQueue tiny(1);
  auto t = Tagger();
  t->SetRawQueue(&tiny);
  t->SetRawWaitBudget(std::chrono::milliseconds(50));
  t->BeginPass();
  for (uint16_t p = 1; p <= 3; ++p)
    ASSERT_TRUE(
        t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.9", p), Row(6, MV_DIRECTION_OUT), 1).ok());
  EXPECT_EQ(merge_.tagMergeDataMap[kCategoryTcp].size(), 3u);  // every row still tagged
  EXPECT_EQ(t->RawDropped(), 2u);
  t->BeginPass();
  EXPECT_TRUE(log_.Has("dropped=2"));
}

std::vector<std::string> Texts(const pack::TagCountPack& p, const std::string& column) {
  std::vector<std::string> out;
  auto l = std::dynamic_pointer_cast<value::ListValue>(p.Data->Get(column));
  for (size_t i = 0; l && i < l->Size(); ++i) out.push_back(l->GetString(i));
  return out;
}

TEST_F(Tagging, MinuteReportReachesTheCollectorAndEmptiesTheTables) {
  secure::ResetNet();
  testsupport::LocalCollector collector;
  collector.ConnectAgent();
  TaggingOptions opt;
  opt.foldVer = "Linux_9.9";
  auto t = Tagger(opt);
  t->SetTagMapping(common::BuildTagMappingTable({{"10.0.0.80", {{"80", "legacy-web"}}}}));
  t->SetEniMap([] { return std::make_shared<const AddressNames>(AddressNames{{"172.31.0.10", "eni-1"}}); });
  t->SetNodeList([] { return std::optional<AddressNames>(AddressNames{{"192.168.1.20", "worker-2"}}); });
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.9", 443), Row(6, MV_DIRECTION_OUT), 1).ok());
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.53", 53), Row(17, MV_DIRECTION_OUT), 1).ok());
  t->sendTagData(testsupport::kPcode);
  EXPECT_TRUE(merge_.tagMergeDataMap[kCategoryTcp].empty());
  EXPECT_TRUE(t->TagListMap[kCategoryTcp].empty());

  auto data = collector.WaitFor("TagCountPack", "npm_process_tag_data");
  ASSERT_EQ(data.size(), 1u);
  auto& dp = static_cast<pack::TagCountPack&>(*data[0].pack.pack);
  EXPECT_EQ(Texts(dp, "protocol"), (std::vector<std::string>{"TCP", "UDP"}));
  EXPECT_EQ(dp.GetTag("ver"), "Linux_9.9");
  EXPECT_EQ(dp.GetTag("oname"), "host1");
  auto list = collector.WaitFor("TagCountPack", "npm_process_tag_list");
  ASSERT_EQ(list.size(), 1u);
  auto& lp = static_cast<pack::TagCountPack&>(*list[0].pack.pack);
  auto hosts = Texts(lp, "foreign_host_tag");
  for (const char* want : {"legacy-web", "eni-1[aws][eni]", "worker-2[default][node]"})
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), want), hosts.end()) << want;
  EXPECT_EQ(hosts.size(), 5u);  // two endpoints and three fixed entries

  // A quiet minute: no session pack ("td count zero"), the fixed entries still go out.
  collector.Clear();
  t->sendTagData(testsupport::kPcode);
  EXPECT_TRUE(log_.Has("sendTagData td count zero"));
  list = collector.WaitFor("TagCountPack", "npm_process_tag_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Texts(static_cast<pack::TagCountPack&>(*list[0].pack.pack), "foreign_host_tag").size(), 3u);
  EXPECT_TRUE(collector.PacksOf("TagCountPack", "npm_process_tag_data").empty());
  secure::ResetNet();
}

}  // namespace
}  // namespace morvia::bpf
