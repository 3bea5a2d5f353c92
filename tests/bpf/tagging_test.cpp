// Session tagging with the real process scanner and the host's own address
// snapshots, and the minute report against the in-process collector.
#include "bpf/tagging.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "bpf/bpf_fixtures.h"
#include "common/support/local_collector.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/list_value.h"
#include "common/raw_session_pack.h"
#include "common/tag_data.h"
#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/metrics/metrics.h"
#include "lib/net/secure/security_master.h"
#include "support/eventually.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/session_config.h"

namespace morvia::bpf {
namespace {

using common::MetricsData;
using testsupport::CaptureLogger;

// A plain traffic row for sessionCheck. Averages are set without samples or sums, and the NAT
// destination and estimator are left for the tests that need them.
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

// Owns everything a tagger reports into. Taggers are locals of the test body, so they are gone
// before these members, whose addresses they were given. Googletest builds a new fixture for each
// test, which keeps the tables from mixing.
class Tagging : public ::testing::Test {
 protected:
  // Taggers made in one test share merge_, trace_ and raw_, so results of an earlier one remain
  // until cleared. The pass is begun last, once the sinks are in place, and the caller can go
  // straight to sessionCheck.
  std::unique_ptr<SessionTagger> Tagger(TaggingOptions opt = {}) {
    if (opt.hostName.empty()) opt.hostName = "host1";
    auto t = std::make_unique<SessionTagger>(opt, merge_, scanner_, nullptr, log_);
    t->SetTraceSink(&trace_);
    t->SetRawQueue(&raw_);
    t->BeginPass();
    return t;
  }
  // Null unless the table holds exactly one row, so asserting on the pointer catches a missing row
  // as well as an unexpected second one. The pointer is good only while that row stays in the
  // table.
  const common::MergeKey* OnlyKey(int category) {
    if (merge_.tagMergeDataMap[category].size() != 1) return nullptr;
    return &merge_.tagMergeDataMap[category].begin()->first;
  }
  const MetricsData* OnlyRow(int category) {
    if (merge_.tagMergeDataMap[category].size() != 1) return nullptr;
    return &merge_.tagMergeDataMap[category].begin()->second;
  }

  // The test's own pid, so the scanner finds a live process to describe.
  uint32_t self_ = static_cast<uint32_t>(::getpid());
  SessionMerge merge_;
  tagutil::Scanner scanner_;
  CaptureLogger log_;
  RecordingTrace trace_;
  // Room for 100 records, more than the tests that use it put in, so sessionCheck never has to
  // wait for space.
  common::RawDataQueue raw_{100};
};

// A translated address that differs from the destination sets NatFlag whatever the option says.
// The option only chooses which of the two becomes ForeignIP in the key.
TEST_F(Tagging, DestinationNatDecidesFlagAndForeignAddress) {
  struct Case {
    const char* nat;
    int natOption;
    int wantFlag;
    const char* wantForeign;
  };
  for (const Case& c : {Case{"10.1.2.3", 1, 1, "10.1.2.3"}, Case{"10.1.2.3", 0, 1, "10.0.0.1"},
                        Case{"10.0.0.1", 1, 0, "10.0.0.1"}, Case{"", 1, 0, "10.0.0.1"}}) {
    // The tagger is new on every turn but writes to the same table. Without the clear, a second
    // key would make OnlyKey return null.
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
  // These names refer into the offers list, so they are read before the later sessions, which
  // could grow and move it.
  const auto& [lat, jit] = trace_.offers[0];
  EXPECT_EQ(lat.LocalIP, "10.0.0.5");
  EXPECT_EQ(lat.ForeignPort, 443);
  EXPECT_EQ(lat.Ipv, MV_IPV4_MARKER);
  EXPECT_EQ(lat.Latency, 1200u);
  EXPECT_EQ(lat.Jitter, 150u);
  EXPECT_EQ(lat.Rto, 204u);
  EXPECT_EQ(jit.ForeignIP, lat.ForeignIP);
  // Both halves of an offer carry the same measurements, so the second is filled like the first.
  EXPECT_EQ(jit.Latency, lat.Latency);

  // Three sessions that must add no offer: an inbound one, one to the machine's own address, and a
  // UDP one. Each still returns ok, since having nothing to trace is not an error.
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
  // A session-end row, to show that it enters the tag list but not the raw log.
  MetricsData end = Row(17, MV_DIRECTION_OUT);
  end.Type = common::kTypeCloseEvent;
  ASSERT_TRUE(t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.53", 53), end, 1).ok());

  auto& tcp = t->TagListMap[kCategoryTcp];
  ASSERT_TRUE(tcp.count(common::TagKey{"10.0.0.5", 0, "", ""}));
  // The outer parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces. The value is 1 for the outbound client endpoint and 0 for the inbound one on
  // port 8080.
  EXPECT_EQ((tcp[common::TagKey{"10.0.0.5", 0, "", ""}].LocalInBound), 1);
  EXPECT_EQ((tcp[common::TagKey{"10.0.0.5", 8080, "", ""}].LocalInBound), 0);
  EXPECT_TRUE(tcp.count(common::TagKey{"203.0.113.7", 8080, "", ""}));  // the public address too, TCP only
  // Two local endpoints, port 0 and port 8080, each listed under the private and the public
  // address.
  EXPECT_EQ(tcp.size(), 4u);
  EXPECT_EQ(t->TagListMap[kCategoryUdp].size(), 1u);
  EXPECT_FALSE(t->TagListMap[kCategoryUdp].count(common::TagKey{"203.0.113.7", 0, "", ""}));

  // Two traffic rows went to the raw log; the session-end row did not.
  ASSERT_EQ(raw_.Size(), 2u);
  // Records come out in the order the sessions were checked, and each Poll removes one. A wait of
  // zero is enough because sessionCheck has already queued them.
  auto first = raw_.Poll(std::chrono::milliseconds(0));
  EXPECT_EQ((*first)->Category, "tcp_outbound_session_state");
  EXPECT_EQ((*first)->Pid, std::to_string(self_));
  // The row named no translated address, so the record falls back to the session's own
  // destination.
  EXPECT_EQ((*first)->Tuple.DNatAddr, "10.0.0.9");
  auto second = raw_.Poll(std::chrono::milliseconds(0));
  EXPECT_EQ((*second)->Category, "tcp_inbound_session_state");
}

// The minute's row takes the rows' estimators; each raw record still sends
// its own row's count.
TEST_F(Tagging, RawRecordsKeepTheirSessionCountsWhenTheMinuteTakesTheEstimators) {
  auto t = Tagger();
  const auto key = TcpKey(self_, "10.0.0.5", 0, "10.0.0.9", 443);
  // Two rows with the same key, holding sessions 11 and 12, then 13. They fold into one minute row
  // of three sessions, while the raw records must still say 2 and 1.
  for (const std::vector<uint64_t>& sessions : {std::vector<uint64_t>{11, 12}, std::vector<uint64_t>{13}}) {
    MetricsData r = Row(6, MV_DIRECTION_OUT);
    r.Hll = hll::NewHyperLogLogInt(kHllLog2m);
    // The estimator needs well-spread input, so the eight bytes of the number are hashed first,
    // not offered as a small integer.
    for (uint64_t s : sessions) r.Hll->OfferLong(getByteHash({reinterpret_cast<const uint8_t*>(&s), 8}));
    ASSERT_TRUE(t->sessionCheck(key, r, 1).ok());
  }
  ASSERT_TRUE(OnlyRow(kCategoryTcp) && OnlyRow(kCategoryTcp)->Hll);
  // If the minute's merge wrote into an estimator that a queued record still reads, this total
  // would leak into the record's count below.
  EXPECT_EQ(OnlyRow(kCategoryTcp)->Hll->Cardinality(), 3);
  for (const char* want : {"2", "1"}) {
    auto raw = raw_.Poll(std::chrono::milliseconds(0));
    ASSERT_TRUE(raw);
    common::RawSessionPack p(*raw, 5, 6, 1);
    // Writes the pack to bytes and reads it back, so the check is on what a receiver would see. It
    // comes back as a LogSinkPack, and the cast gives null for another type.
    pack::PackPtr back = pack::ToPack(pack::ToBytesPack(p));
    auto* sent = dynamic_cast<pack::LogSinkPack*>(back.get());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Fields->GetString("session_count.n"), want);
  }
}

TEST_F(Tagging, HostLocalSessionsAreDroppedWhenAsked) {
  auto snapshots = netstats::Netstats::Create(procinfo::ProcFs("/proc"));
  // Stops here if the host's addresses could not be read, because the value is dereferenced below.
  ASSERT_TRUE(snapshots) << snapshots.error().message;
  TaggingOptions opt;
  opt.excludeHostLocal = true;
  auto t = Tagger(opt);
  // The tagger receives a pointer. The snapshots are declared before it, so they are destroyed
  // after it.
  t->SetSnapshots(&*snapshots);
  // Dropping a session counts as success, so ok() alone shows nothing. The drop shows in the
  // counter and in the untouched merge table, tag list and raw queue.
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

  // Stands in for the host's address list, so the rule can be tried with addresses this machine
  // need not have.
  auto local = [](std::string_view ip) { return ip == "10.0.0.5" || ip == "10.0.0.6"; };
  EXPECT_TRUE(isHostLocal(common::Tuple{0, 0, "10.0.0.5", "10.0.0.6", "10.0.0.6"}, local));
  EXPECT_TRUE(isHostLocal(common::Tuple{0, 0, "10.0.0.5", "10.0.0.6", ""}, local));
  // Source and destination are both local, yet the translated address lies elsewhere, so the
  // traffic leaves the host and must be kept.
  EXPECT_FALSE(isHostLocal(common::Tuple{0, 0, "10.0.0.5", "10.0.0.6", "10.9.9.9"}, local));
  EXPECT_FALSE(isHostLocal(common::Tuple{0, 0, "10.0.0.5", "10.9.9.9", "10.9.9.9"}, local));
}

// Nothing reads the queue, so the first record fills it and the next two are dropped. The rows
// themselves must reach the merge table all the same.
TEST_F(Tagging, RawQueueFullWaitsItsBudgetThenGoesOn) {
  common::RawDataQueue tiny(1);
  auto t = Tagger();
  t->SetRawQueue(&tiny);
  t->SetRawWaitBudget(std::chrono::milliseconds(50));
  // The counter belongs to the whole process and may already have been raised by other tests, so
  // only its growth is compared.
  metrics::Counter& dropped = metrics::GetCounter("morvia_dropped_total", {"raw_record", "queue_full"});
  const uint64_t droppedBefore = dropped.Value();
  // Tagger() has already begun a pass. Beginning another lets the one under test run wholly with
  // the small queue and the short budget.
  t->BeginPass();
  // The remote port differs each time, which gives three separate rows instead of one merged row.
  for (uint16_t p = 1; p <= 3; ++p)
    ASSERT_TRUE(
        t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.9", p), Row(6, MV_DIRECTION_OUT), 1).ok());
  EXPECT_EQ(merge_.tagMergeDataMap[kCategoryTcp].size(), 3u);  // every row still tagged
  EXPECT_EQ(t->RawDropped(), 2u);
  EXPECT_EQ(dropped.Value() - droppedBefore, 2u);
  // The count of the finished pass is looked for in the log only after the next pass has begun.
  t->BeginPass();
  EXPECT_TRUE(log_.Has("dropped=2"));
}

// Application rules that name a local port hold per row, also for rows of
// one process tagged in one pass.
TEST_F(Tagging, AppNameRulesWithPortsHoldPerRow) {
  // The rule below has to name this very process, whose name depends on how the test binary was
  // started, so it is scanned first.
  auto self = scanner_.ProcessScan(static_cast<int32_t>(self_), "host1", "", "", false, nullptr, log_);
  ASSERT_TRUE(self);
  scanner_.SetAppNames({{"shop-api", {tagutil::AppNameKey{(*self)->ProcessTagName, "", "", "", "8080"}}}},
                       "process_type");
  // The scan above described the process before the rules were set. Emptying the cache makes the
  // tagger describe it under them.
  scanner_.ResetCache();
  auto t = Tagger();
  // The port without a rule goes first. If the name found for it were reused for the whole
  // process, 8080 would miss its rule.
  for (uint16_t port : {9090, 8080})
    ASSERT_TRUE(
        t->sessionCheck(TcpKey(self_, "10.0.0.5", port, "10.0.0.9", 0), Row(6, MV_DIRECTION_IN), 1).ok());
  std::map<uint16_t, std::string> apps;
  for (const auto& [k, r] : merge_.tagMergeDataMap[kCategoryTcp]) apps[k.LocalPort] = k.AppName;
  EXPECT_EQ(apps[8080], "shop-api");
  // No rule matches port 9090, so the process type serves as the application name.
  EXPECT_EQ(apps[9090], (*self)->ProcessType);
  EXPECT_EQ(t->TagListMap[kCategoryTcp][(common::TagKey{"10.0.0.5", 8080, "", ""})].AppName, "shop-api");
}

// A process that exited before the harvest keeps the names it was seen with;
// one that was never described does not displace a known tag-list entry.
TEST_F(Tagging, AShortLivedProcessKeepsItsNames) {
  // The child only sleeps, to give a real pid that can be ended at a chosen moment. It never runs
  // another program, so it shows the parent's name and command line.
  pid_t child = fork();
  if (child == 0) {
    pause();
    // Leaves without running the exit handlers copied from the parent, which would otherwise run
    // twice.
    _exit(0);
  }
  // Also stops on -1 from a failed fork. That matters because kill with pid -1 would signal every
  // process this user may reach.
  ASSERT_GT(child, 0);
  const uint32_t pid = static_cast<uint32_t>(child);
  auto t = Tagger();
  // Has to run while the child is alive, as its description can no longer be read afterwards.
  t->LearnProcess(pid);
  kill(child, SIGKILL);
  // A killed child remains as a zombie with its /proc entry until it is waited for. Reaping it
  // makes the pid truly gone before the session is checked.
  waitpid(child, nullptr, 0);

  ASSERT_TRUE(t->sessionCheck(TcpKey(pid, "10.0.0.5", 0, "10.0.0.9", 443), Row(6, MV_DIRECTION_OUT), 1).ok());
  const common::MergeKey* k = OnlyKey(kCategoryTcp);
  ASSERT_TRUE(k);
  auto self = scanner_.ProcessScan(static_cast<int32_t>(self_), "host1", "", "", false, nullptr, log_);
  EXPECT_EQ(k->ProcessName, (*self)->ProcessTagName);  // a fork carries its parent's name
  EXPECT_NE(k->ProcessType, tagutil::kTemporaryProcess);
  EXPECT_EQ(OnlyRow(kCategoryTcp)->CmdLine, (*self)->CmdLine);
  // A copy, to compare with the entry after the next session has been tagged for the same
  // endpoint.
  const common::TagList known = t->TagListMap[kCategoryTcp][(common::TagKey{"10.0.0.5", 0, "", ""})];

  // After the pass the description is let go; an undescribed process's row
  // keeps the known entry of the shared client endpoint.
  t->EndPass();
  t->BeginPass();
  ASSERT_TRUE(t->sessionCheck(TcpKey(pid, "10.0.0.5", 0, "10.0.0.8", 80), Row(6, MV_DIRECTION_OUT), 1).ok());
  bool temporary = false;
  // The table now holds more than the first row, so OnlyKey would return null. It is enough that
  // one row is marked temporary.
  for (const auto& [key, r] : merge_.tagMergeDataMap[kCategoryTcp])
    temporary = temporary || key.ProcessType == tagutil::kTemporaryProcess;
  EXPECT_TRUE(temporary);
  EXPECT_EQ((t->TagListMap[kCategoryTcp][common::TagKey{"10.0.0.5", 0, "", ""}]), known);
}

// Reads one column of a pack as text, in row order. A column that is missing or is not a list
// gives an empty vector, so a size or content check fails instead of the cast crashing.
std::vector<std::string> Texts(const pack::TagCountPack& p, const std::string& column) {
  std::vector<std::string> out;
  auto l = std::dynamic_pointer_cast<value::ListValue>(p.Data->Get(column));
  for (size_t i = 0; l && i < l->Size(); ++i) out.push_back(l->GetString(i));
  return out;
}

TEST_F(Tagging, MinuteReportReachesTheCollectorAndEmptiesTheTables) {
  // Network state is shared by the whole process, so it is reset before the collector starts and
  // again at the end, keeping one test's connection out of the next.
  secure::ResetNet();
  testsupport::LocalCollector collector;
  collector.ConnectAgent();
  TaggingOptions opt;
  opt.foldVer = "Linux_9.9";
  auto t = Tagger(opt);
  // Three sources of fixed names: the mapping table, the network interface map and the node list.
  // None of their addresses appears in a session, so they reach the tag list without any traffic.
  t->SetTagMapping(common::BuildTagMappingTable({{"10.0.0.80", {{"80", "legacy-web"}}}}));
  t->SetEniMap([] { return std::make_shared<const AddressNames>(AddressNames{{"172.31.0.10", "eni-1"}}); });
  t->SetNodeList([] { return std::optional<AddressNames>(AddressNames{{"192.168.1.20", "worker-2"}}); });
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.9", 443), Row(6, MV_DIRECTION_OUT), 1).ok());
  ASSERT_TRUE(
      t->sessionCheck(TcpKey(self_, "10.0.0.5", 0, "10.0.0.53", 53), Row(17, MV_DIRECTION_OUT), 1).ok());
  // Sends what was gathered and empties both tables. A second call therefore reports a new minute,
  // not the same rows again.
  t->sendTagData(testsupport::kPcode);
  EXPECT_TRUE(merge_.tagMergeDataMap[kCategoryTcp].empty());
  EXPECT_TRUE(t->TagListMap[kCategoryTcp].empty());

  auto data = collector.WaitFor("TagCountPack", "npm_process_tag_data");
  ASSERT_EQ(data.size(), 1u);
  auto& dp = static_cast<pack::TagCountPack&>(*data[0].pack.pack);
  // TCP and UDP rows travel in one pack, TCP first, which is why a single data pack is expected
  // above.
  EXPECT_EQ(Texts(dp, "protocol"), (std::vector<std::string>{"TCP", "UDP"}));
  EXPECT_EQ(dp.GetTag("ver"), "Linux_9.9");
  EXPECT_EQ(dp.GetTag("oname"), "host1");
  auto list = collector.WaitFor("TagCountPack", "npm_process_tag_list");
  ASSERT_EQ(list.size(), 1u);
  auto& lp = static_cast<pack::TagCountPack&>(*list[0].pack.pack);
  auto hosts = Texts(lp, "foreign_host_tag");
  for (const char* want : {"legacy-web", "eni-1[aws][eni]", "worker-2[default][node]"})
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), want), hosts.end()) << want;
  // The TCP and the UDP session share local address and port 0, but each protocol has its own tag
  // list, so they count as two endpoints.
  EXPECT_EQ(hosts.size(), 5u);  // two endpoints and three fixed entries

  // A quiet minute: no session pack ("td count zero"), the fixed entries still go out.
  collector.Clear();
  t->sendTagData(testsupport::kPcode);
  EXPECT_TRUE(log_.Has("sendTagData td count zero"));
  list = collector.WaitFor("TagCountPack", "npm_process_tag_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Texts(static_cast<pack::TagCountPack&>(*list[0].pack.pack), "foreign_host_tag").size(), 3u);
  // PacksOf does not wait, so absence is checked only after the list pack has arrived.
  EXPECT_TRUE(collector.PacksOf("TagCountPack", "npm_process_tag_data").empty());
  secure::ResetNet();
}

// A minute with more rows than one pack may carry goes out in parts, each
// below the send limit with all columns and the fold tags, sharing one time;
// the collector gathers every row and the fold ids are those of the rows.
TEST_F(Tagging, ALargeMinuteReportGoesOutInParts) {
  secure::ResetNet();
  testsupport::LocalCollector collector;
  collector.ConnectAgent();
  auto t = Tagger();
  // Enough rows that the report cannot fit one pack, which the test requires by expecting more
  // than one part.
  const int rows = 12'000;
  for (int i = 0; i < rows; ++i) {
    MetricsData r = Row(6, MV_DIRECTION_IN);
    r.Hll = hll::NewHyperLogLogInt(kHllLog2m);
    // Offers twenty different values per row, derived from the row number, so that the estimators
    // hold real content when they are packed.
    for (int j = 0; j < 20; ++j) r.Hll->OfferLong(getByteHash({reinterpret_cast<const uint8_t*>(&i), 4}) + j);
    // Each row its own client address, as on a public server.
    common::MergeKey k;
    k.LocalIP = "10.0.0.5";
    k.LocalPort = 8080;
    k.ForeignIP = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    k.Protocol = "TCP";
    k.Direction = "IN";
    k.HostName = "host1";
    k.ProcessName = k.ProcessType = k.AppName = "nginx";
    r.CmdLine = "nginx: worker process";
    // Goes straight to the merge, past sessionCheck, so there are no tag-list entries or raw
    // records to deal with.
    merge_.MergeFuncTagkey(kCategoryTcp, k, r);
  }
  ASSERT_EQ(merge_.tagMergeDataMap[kCategoryTcp].size(), static_cast<size_t>(rows));
  const int32_t oid = secure::GetSecurityMaster().OID();
  std::map<std::string, int64_t> wantIds;
  // Has to be worked out before sending, because sendTagData empties the table these keys come
  // from.
  for (const auto& [k, r] : merge_.tagMergeDataMap[kCategoryTcp]) wantIds[k.ForeignIP] = common::foldID(oid, k);
  t->sendTagData(testsupport::kPcode);

  // Parts arrive one after another, so the wait is for the total number of rows, not for a number
  // of packs. It looks every 50 ms and gives up after 30 seconds.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        size_t n = 0;
        for (const auto& p : collector.PacksOf("TagCountPack", "npm_process_tag_data"))
          n += Texts(static_cast<pack::TagCountPack&>(*p.pack.pack), "protocol").size();
        return n == static_cast<size_t>(rows);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)));
  auto parts = collector.PacksOf("TagCountPack", "npm_process_tag_data");
  ASSERT_GT(parts.size(), 1u);
  std::set<std::string> foreign;
  for (const auto& part : parts) {
    auto& p = static_cast<pack::TagCountPack&>(*part.pack.pack);
    // All parts must carry the time of the first one, or a single minute would look like several.
    EXPECT_EQ(p.Time, static_cast<pack::TagCountPack&>(*parts[0].pack.pack).Time);
    // Packs the part again to measure it, since the limit applies to the bytes sent and not to the
    // number of rows.
    EXPECT_LT(pack::ToBytesPack(p).size(), static_cast<size_t>(secure::TcpSessionConfig{}.NetSendMaxBytes));
    EXPECT_EQ(p.Data->Size(), 36u);  // every column, "cmdline" and "@id" too
    EXPECT_EQ(p.GetTag("oname"), "host1");
    auto ips = Texts(p, "foreign_ip");
    auto ids = std::dynamic_pointer_cast<value::ListValue>(p.Data->Get("@id"));
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->Size(), ips.size());
    // Addresses and ids are separate columns joined only by position, so a split that cut them at
    // different rows would show up here.
    for (size_t i = 0; i < ips.size(); ++i)
      EXPECT_EQ(static_cast<const value::DecimalValue&>(*ids->Get(i)).Val, wantIds[ips[i]]) << ips[i];
    foreign.insert(ips.begin(), ips.end());
  }
  // The parts together hold exactly 12'000 rows, and here 12'000 different addresses. Both can be
  // true only if each row arrived once, with none lost or sent twice at a boundary.
  EXPECT_EQ(foreign.size(), static_cast<size_t>(rows));
  secure::ResetNet();
}

}  // namespace
}  // namespace morvia::bpf
