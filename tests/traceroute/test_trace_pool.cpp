/*
 * Tests the pool that picks peers to trace, together with its rankings and options, without a
 * network. Offers enter a latency and a jitter ranking, Iterator drains both into a worker queue,
 * and workers call the trace hook and then the send hook. A fake tracer stands behind those hooks;
 * it records calls and can hold a trace open, so tests can act while one is running. It is shared
 * between test and worker threads under its own mutex and has to outlive the pool, because the
 * hooks point back to it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lib/config/config.h"
#include "traceroute/test_support.h"
#include "traceroute/trace_opt.h"
#include "traceroute/trace_pool.h"
#include "traceroute/trace_priority_queue.h"
#include "util/pcapture/frames.h"

namespace morvia::traceroute {
namespace {

using namespace std::chrono_literals;
using tracetest::Eventually;
using tracetest::RecordingLogger;

TraceData peer(const std::string& ip, uint16_t port, uint32_t latency, uint32_t jitter = 0) {
  TraceData d;
  d.LocalIP = "10.0.0.1";
  d.ForeignIP = ip;
  d.ForeignPort = port;
  d.Latency = latency;
  d.Jitter = jitter;
  d.Direction = 2;
  return d;
}

TEST(TracePriorityQueue, KeepsTheLargestAndEqualValuesDoNotDisplace) {
  // With three places, 10, 50 and 20 fill the latency ranking; the second 50 pushes out 10, and 40
  // pushes out 20. That leaves peers 2, 4 and 5.
  TracePriorityQueue q(3);
  int i = 0;
  for (uint32_t lat : {10u, 50u, 20u, 50u, 40u}) {
    auto d = peer("10.9.0." + std::to_string(++i), 80, lat);
    q.AddData(d, d);
  }
  // Latency 40 again, to a sixth peer: equal to the smallest held.
  auto sixth = peer("10.9.0.6", 80, 40);
  q.AddData(sixth, sixth);
  ASSERT_EQ(q.LatencyQ().Len(), 3u);
  // Empties both rankings and merges them. Latency gives peers 2, 4 and 5, jitter gives 1, 2 and
  // 3, and peer 2, found in both, appears once.
  auto sel = q.GetTopNData();
  EXPECT_EQ(q.LatencyQ().Len(), 0u);
  EXPECT_EQ(q.JitterQ().Len(), 0u);
  // Jitter is 0 everywhere: the jitter ranking kept the first three offered.
  std::set<std::string> keys;
  for (const auto& [k, d] : sel) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"10.9.0.1_80", "10.9.0.2_80", "10.9.0.3_80", "10.9.0.4_80",
                                         "10.9.0.5_80"}));
  EXPECT_FALSE(keys.count("10.9.0.6_80"));
}

TEST(TracePriorityQueue, LatencyRankingHoldsTopValues) {
  TracePriorityQueue q(3);
  int i = 0;
  for (uint32_t lat : {10u, 50u, 20u, 50u, 40u, 40u}) {
    auto d = peer("10.9.0." + std::to_string(++i), 80, lat, 0);
    q.AddData(d, d);
  }
  // Pop removes entries, smallest first, so the test drains a copy and leaves the ranking itself
  // alone.
  Queue copy = q.LatencyQ();
  std::vector<uint32_t> held;
  std::vector<std::string> who;
  while (!copy.Empty()) {
    auto d = copy.Pop();
    held.push_back(d.Latency);
    who.push_back(d.ForeignIP);
  }
  EXPECT_EQ(held, (std::vector<uint32_t>{40, 50, 50}));
  EXPECT_EQ(who[0], "10.9.0.5");  // the first 40 stays, the second did not enter
}

TEST(TracePriorityQueue, OneRecordPerEndpointWithTheJitterRecordWinning) {
  // Five places hold all three offers in both rankings, so the result depends on the merge alone.
  // The port is part of the key, which keeps 8443 apart from 443.
  TracePriorityQueue q(5);
  auto a = peer("10.9.0.1", 443, 900, 1);
  auto b = peer("10.9.0.1", 443, 800, 2);
  b.Rto = 7;
  q.AddData(a, a);
  q.AddData(b, b);
  auto other = peer("10.9.0.1", 8443, 100, 100);
  q.AddData(other, other);
  auto sel = q.GetTopNData();
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel.at("10.9.0.1_443").opt, kRankJitter);
  EXPECT_EQ(sel.at("10.9.0.1_8443").opt, kRankJitter);
}

TEST(TracePriorityQueue, NonPositiveTopNKeepsNothing) {
  for (int32_t n : {0, -1}) {
    TracePriorityQueue q(n);
    auto d = peer("10.9.0.1", 1, 5, 5);
    q.AddData(d, d);
    EXPECT_TRUE(q.GetTopNData().empty());
  }
}

TEST(TraceOpt, ChannelLimitUsesWholeHundreds) {
  struct Case {
    int32_t size, pct, want;
  };
  // The division by 100 comes first and drops the remainder: 150 / 100 * 70 = 70, not 105, and any
  // size from 0 to 99 gives 0. A negative size stays negative.
  for (auto c : {Case{1000, 70, 700}, Case{50, 70, 0}, Case{99, 100, 0}, Case{150, 70, 70}, Case{0, 70, 0},
                 Case{-200, 70, -140}}) {
    EXPECT_EQ(ChannelLimit(c.size, c.pct), c.want) << c.size << " " << c.pct;
  }
}

class MapConfig : public config::Config {
 public:
  std::unordered_map<std::string, std::string> m;
  std::string GetValue(const std::string& key) const override {
    auto it = m.find(key);
    // A missing key reads as an empty string, for which GetTraceOpt falls back to the default.
    return it == m.end() ? "" : it->second;
  }
};

TEST(TraceOpt, ReadsTheNineKeysWithDefaults) {
  MapConfig c;
  // The values follow the order of the keys set below, from traceRoute to
  // traceChannelLimitPercent.
  EXPECT_EQ(GetTraceOpt(c), (TraceOpt{0, 5, 30, 3, -1, -1, 1, 1000, 70}));
  c.m = {{"traceRoute", "1"},
         {"traceTopN", "2"},
         {"traceMaxHop", "9"},
         {"traceMeasurementCount", "4"},
         {"traceTcpSynPort", "443"},
         {"traceTimeout", "nope"},
         {"traceParallelCount", "2"},
         {"traceChannelSize", "50"},
         {"traceChannelLimitPercent", "80"}};
  // "nope" is not a number, so the timeout keeps its default of -1 while the other keys take
  // effect.
  EXPECT_EQ(GetTraceOpt(c), (TraceOpt{1, 2, 9, 4, 443, -1, 2, 50, 80}));
}

// A stand-in tracer: records each call and blocks while `hold` is set.
struct FakeTracer {
  std::mutex mu;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any cv;
  bool hold = false;
  int running = 0;
  std::vector<std::pair<methods::TracerouteConfig, std::string>> calls;
  std::vector<TraceData> sent;
  std::vector<int32_t> sentTimeouts;
  // Optional code that runs on the worker thread in the middle of a trace; set it before the peer
  // is offered.
  std::function<void(pcapture::PcapChannel&)> during;

  TraceHooks Hooks() {
    TraceHooks h;
    // No real capture is started; a test that needs packets puts them into CapturedPackets()
    // itself.
    h.capture = false;
    h.trace = [this](const methods::TracerouteConfig& c, const std::string& dest, const std::string&,
                     std::shared_ptr<pcapture::PcapChannel> ch,
                     std::stop_token stop) -> result::Result<methods::TraceMap> {
      std::unique_lock g(mu);
      calls.emplace_back(c, dest);
      ++running;
      // Wakes tests that wait for `running` to become 1, the sign that a worker has taken the
      // record.
      cv.notify_all();
      if (during) {
        // The callback may block, so the mutex is released meanwhile and the test thread can still
        // call Sent().
        g.unlock();
        during(*ch);
        g.lock();
      }
      // Ends when hold is cleared or a stop is requested. The stop is checked afterwards, so an
      // interrupted trace returns an error instead of a hop.
      cv.wait(g, stop, [&] { return !hold; });
      --running;
      if (stop.stop_requested()) return result::Error{"stopped"};
      // A fixed address whose trace fails, for tests that need a failure among successes.
      if (dest == "10.66.0.1") return result::Error{"trace failed"};
      return methods::TraceMap{{1, {{true, dest, 1, 1ms}}}};
    };
    h.send = [this](const TraceData& d, const methods::TraceMap*, int32_t, int32_t timeout) {
      std::lock_guard g(mu);
      sent.push_back(d);
      sentTimeouts.push_back(timeout);
      return result::Status{};
    };
    return h;
  }
  void Release() {
    std::lock_guard g(mu);
    hold = false;
    cv.notify_all();
  }
  size_t Sent() {
    std::lock_guard g(mu);
    return sent.size();
  }
};

TraceOpt onOpt() {
  TraceOpt o;
  o.onoff = 1;
  return o;
}

TEST(TracePool, DerivesTimeoutAndPortPerRecord) {
  FakeTracer f;
  struct Case {
    int32_t timeoutSetting, portSetting;
    uint32_t latency, jitter;
    int64_t wantTimeout;
    int32_t wantPort;
  };
  // With a timeout setting of -1 the figure is latency plus four times jitter, in milliseconds:
  // 100 + 4 * 50 = 300. The second case gives 1.4 and is raised to 250; the fifth gives 4000 +
  // 2000 = 6000 and is cut to 5000. A set timeout such as 1200 is used unchanged.
  std::vector<Case> cases = {{-1, -1, 100000, 50000, 300, 8080},
                             {-1, 443, 1000, 100, 250, 443},
                             {1200, -1, 100000, 50000, 1200, 8080},
                             // 4 x jitter overflows 32 bits; the derived figure is capped
                             {-1, -1, 0, 4000000000u, kMaxDerivedTimeoutMs, 8080},
                             {-1, -1, 4000000, 500000, 5000, 8080},
                             {-1, -1, 3000000, 400000, 4600, 8080}};
  for (const auto& c : cases) {
    TraceOpt o = onOpt();
    o.timeout = c.timeoutSetting;
    o.defaultPort = c.portSetting;
    auto pool = TracePool::NewTracePool(o, nullptr, f.Hooks());
    auto d = peer("10.9.0.1", 8080, c.latency, c.jitter);
    pool->PutTraceRequest(d, d);
    pool->Iterator();
    ASSERT_TRUE(Eventually([&] { return f.Sent() == 1; }));
    // Declared after the pool, so the lock is released before the pool is destroyed and its
    // workers can still take the mutex while stopping.
    std::lock_guard g(f.mu);
    EXPECT_EQ(f.calls[0].first.Timeout.count(), c.wantTimeout);
    EXPECT_EQ(f.calls[0].first.Port, c.wantPort);
    EXPECT_EQ(f.sentTimeouts[0], c.wantTimeout);
    EXPECT_EQ(f.sent[0].ForeignPort, 8080);  // the pack keeps the session's port
    f.calls.clear();
    f.sent.clear();
    f.sentTimeouts.clear();
  }
}

TEST(TracePool, OffDropsOffersAndFailedTracesSendNothing) {
  FakeTracer f;
  auto pool = TracePool::NewTracePool(TraceOpt{}, nullptr, f.Hooks());
  EXPECT_FALSE(pool->IsOn());
  auto d = peer("10.9.0.1", 80, 5);
  pool->PutTraceRequest(d, d);
  pool->Iterator();
  pool->Reload(onOpt(), nullptr);
  ASSERT_TRUE(pool->IsOn());
  // Shows that the offer made while the pool was off was not kept for later.
  EXPECT_EQ(pool->RankingSizes(), (std::pair<size_t, size_t>{0, 0}));
  auto bad = peer("10.66.0.1", 80, 5);
  pool->PutTraceRequest(bad, bad);
  pool->PutTraceRequest(d, d);
  pool->Iterator();
  ASSERT_TRUE(Eventually([&] { return f.Sent() == 1; }));
  // The test does not rely on which peer is traced first, so this pause gives the failing one time
  // to finish before the counts are read.
  std::this_thread::sleep_for(50ms);
  std::lock_guard g(f.mu);
  EXPECT_EQ(f.calls.size(), 2u);
  EXPECT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].ForeignIP, "10.9.0.1");
}

TEST(TracePool, SwitchingOffStopsTheTraceInProgress) {
  FakeTracer f;
  f.hold = true;  // a trace that would never end by itself
  auto pool = TracePool::NewTracePool(onOpt(), nullptr, f.Hooks());
  auto d = peer("10.9.0.1", 80, 5);
  pool->PutTraceRequest(d, d);
  pool->Iterator();
  {
    std::unique_lock g(f.mu);
    // The trace must really be in progress; switching off earlier would test only a queued record.
    ASSERT_TRUE(f.cv.wait_for(g, 10s, [&] { return f.running == 1; }));
  }
  // On the harvest thread: returns once the trace has stopped.
  pool->Reload(TraceOpt{}, nullptr);
  EXPECT_FALSE(pool->IsOn());
  EXPECT_EQ(f.Sent(), 0u);  // a stopped trace reports nothing
  {
    std::lock_guard g(f.mu);
    EXPECT_EQ(f.running, 0);
  }
  // Switching on again starts afresh.
  pool->Reload(onOpt(), nullptr);
  EXPECT_TRUE(pool->IsOn());
  EXPECT_NE(pool->CapturedPackets(), nullptr);
}

TEST(TracePool, ReloadTakesUpTopNAndAnyNonZeroMeansOn) {
  FakeTracer f;
  TraceOpt two = onOpt();
  // On means any value other than 0, so 2 has to start the pool just as 1 does.
  two.onoff = 2;
  auto pool = TracePool::NewTracePool(two, nullptr, f.Hooks());
  ASSERT_TRUE(pool->IsOn());
  auto d = peer("10.9.0.1", 80, 5);
  pool->PutTraceRequest(d, d);
  TraceOpt bigger = two;
  bigger.topN = 9;
  pool->Reload(bigger, nullptr);
  // A new topN needs rankings of another size, so they are rebuilt and the peer offered before the
  // reload is gone.
  EXPECT_EQ(pool->RankingSizes(), (std::pair<size_t, size_t>{0, 0}));  // fresh rankings
  EXPECT_EQ(pool->Opt().topN, 9);
  // 2 -> 0 stops; 0 -> 1 starts once.
  TraceOpt off = bigger;
  off.onoff = 0;
  pool->Reload(off, nullptr);
  EXPECT_FALSE(pool->IsOn());
  pool->Reload(onOpt(), nullptr);
  EXPECT_TRUE(pool->IsOn());
}

TEST(TracePool, FullWorkerQueueIsLogged) {
  FakeTracer f;
  f.hold = true;
  auto log = std::make_shared<RecordingLogger>();
  TraceOpt o = onOpt();
  o.topN = 2;
  auto pool = TracePool::NewTracePool(o, log, f.Hooks());
  // The limit in the log line comes from the defaults: 1000 / 100 * 70 = 700.
  EXPECT_EQ(
      log->Count("TraceRoute TraceRoute Start (TopN : 2, Packet Channel Size : 1000, Channel Limit : 700}"),
      1u);
  // Interval 1: one peer, which the worker takes and holds.
  auto first = peer("10.9.0.9", 80, 1, 1);
  pool->PutTraceRequest(first, first);
  pool->Iterator();
  {
    std::unique_lock g(f.mu);
    // Without this wait the first record might still be queued and take one of the four places
    // counted below.
    ASSERT_TRUE(f.cv.wait_for(g, 10s, [&] { return f.running == 1; }));
  }
  // Interval 2: two peers in each ranking -> 4 records, queue capacity 4.
  for (int i = 1; i <= 2; ++i) {
    // The two groups do not overlap: one leads in latency with no jitter, the other the reverse.
    // Each ranking holds its own two peers.
    auto lat = peer("10.9.1." + std::to_string(i), 80, 1000, 0);
    auto jit = peer("10.9.2." + std::to_string(i), 80, 0, 1000);
    pool->PutTraceRequest(lat, lat);
    pool->PutTraceRequest(jit, jit);
  }
  pool->Iterator();
  EXPECT_EQ(pool->Pending(), 4u);
  // The overflow line is logged twice although all four records are pending. It does not mean a
  // record was lost here: all five traces, one held and four queued, are sent in the end.
  EXPECT_EQ(log->Count("TracePoolIterrator traceChannel Overflow"), 2u);
  f.Release();
  ASSERT_TRUE(Eventually([&] { return f.Sent() == 5; }));
}

TEST(TracePool, ForwarderPassesOnlyTracedSourcesAndNeverBlocks) {
  FakeTracer f;
  TraceOpt o = onOpt();
  // A small queue that the flood of 50 packets is sure to overfill.
  o.channelSize = 4;
  auto pool = TracePool::NewTracePool(o, nullptr, f.Hooks());
  auto captured = pool->CapturedPackets();
  auto synack = pool->SynackChan();
  auto packet = [](const std::string& src) {
    auto frame = testframes::ethernet(0x0800, testframes::tcpDatagram(src, "10.0.0.1", {}));
    return pcapture::Pcap{decode::Packet::DecodeEthernet(frame), std::chrono::system_clock::now()};
  };
  std::atomic<int> got{0};
  f.during = [&](pcapture::PcapChannel& ch) {
    // While the trace runs: a stranger, the destination, then a flood.
    captured->Put(packet("10.7.7.7"));
    captured->Put(packet("10.9.0.1"));
    // The stranger was put in first, so receiving the destination's packet here shows that the
    // stranger was filtered out.
    auto p = ch.GetFor(5s);
    if (p && p->Packet.IPv4Layer()->SrcText() == "10.9.0.1") ++got;
    for (int i = 0; i < 50; ++i) captured->Put(packet("10.9.0.1"));
  };
  auto d = peer("10.9.0.1", 80, 5);
  pool->PutTraceRequest(d, d);
  pool->Iterator();
  ASSERT_TRUE(Eventually([&] { return f.Sent() == 1; }));
  EXPECT_EQ(got, 1);
  // The flood overfilled the trace's queue: the forwarder dropped the rest
  // and kept draining the capture.
  EXPECT_TRUE(Eventually([&] { return captured->Size() == 0; }));
  // Nobody reads the queue after the flood, so it stays at its capacity of four.
  EXPECT_EQ(synack->Size(), 4u);
  // After the trace the address is no longer passed on.
  while (synack->TryGet()) {
  }
  captured->Put(packet("10.9.0.1"));
  EXPECT_TRUE(Eventually([&] { return captured->Size() == 0; }));
  // An empty capture queue shows that the packet was taken, not that it was dealt with; the pause
  // leaves the forwarder time to pass it on wrongly.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(synack->Size(), 0u);
}

}  // namespace
}  // namespace morvia::traceroute
