/*
 * Tests the TCP traceroute and the helpers it is built from: a limiter that queues waiters, a
 * one-token signal, the final reduction of results, the probe builder and the local address
 * lookup. The Traceroute tests that check results need no network. They register probes with
 * addInflight, feed answers to handleICMPMessage and handleSynAck, or a chosen time to
 * checkTimeouts, and read the outcome from Results. Probes are told apart by TCP sequence number,
 * so an answer counts only if it leads back to a registered one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "traceroute/traceroute/methods/tcp/traceroute.h"
#include "traceroute/traceroute/parallel_limiter/parallel_limiter.h"
#include "traceroute/traceroute/signal/signal.h"
#include "traceroute/traceroute/util/net_util.h"
#include "util/pcapture/frames.h"

namespace morvia::tcp {
namespace {

using methods::TraceMap;
using methods::TracerouteHop;
using namespace std::chrono_literals;

TEST(ParallelLimiter, HandsSlotsToWaitersInOrder) {
  parallel_limiter::ParallelLimiter l(2);
  ASSERT_TRUE(l.Start());
  ASSERT_TRUE(l.Start());
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  // Each thread must be queued before the next one starts, otherwise the arrival order, and with
  // it the expected 0, 1, 2, would be up to the scheduler.
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(l.Start());
      std::lock_guard g(mu);
      order.push_back(i);
    });
    while (l.Waiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  for (size_t i = 0; i < 3; ++i) {
    l.Finished();  // never blocks, hands the slot on
    // The count stays at 2 because the freed slot passes straight to a waiter.
    EXPECT_EQ(l.Running(), 2);
    // Waits until the woken thread has recorded itself. Releasing the next slot earlier would let
    // two woken threads race for the mutex and swap their entries.
    for (;;) {
      std::lock_guard g(mu);
      if (order.size() == i + 1) break;
    }
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Five slots were granted in total, two here and three to the waiters. The loop gave back three,
  // so these two calls bring the count to 0.
  l.Finished();
  l.Finished();
  EXPECT_EQ(l.Running(), 0);
}

TEST(ParallelLimiter, CancelledWaiterHoldsNoSlot) {
  parallel_limiter::ParallelLimiter l(1);
  ASSERT_TRUE(l.Start());
  std::stop_source cancel;
  // Starts at -1 so that the 0 expected below proves that Start returned false, not merely that
  // nothing was stored.
  std::atomic<int> got{-1};
  std::thread w([&] { got = l.Start(cancel.get_token()); });
  while (l.Waiting() != 1) std::this_thread::yield();
  // Sent only once the thread is counted as waiting, so the stop reaches a queued waiter and not a
  // call that has yet to begin.
  cancel.request_stop();
  w.join();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(l.Waiting(), 0u);
  l.Finished();  // goes back to the pool, not to the gone waiter
  EXPECT_EQ(l.Running(), 0);
  EXPECT_TRUE(l.Start());
}

TEST(Signal, HoldsOneToken) {
  signal::Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Put();
  // The second Put finds the token already there and adds nothing, so only one TryTake succeeds.
  s.Put();
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());
}

TracerouteHop ok(const std::string& a, uint16_t ttl) { return {true, a, ttl, 1ms}; }
TracerouteHop lost(uint16_t ttl) { return {false, "", ttl, std::nullopt}; }

TEST(ReduceFinalResult, CutsAtGapsAndAtTheDestination) {
  const std::string dst = "10.0.0.9";
  struct Case {
    const char* name;
    TraceMap in;
    uint16_t maxHops;
    std::vector<uint16_t> ttls;
  };
  // In the first case the destination answers at ttl 2, next to a lost probe of the same ttl, so
  // ttl 3 is dropped. In the second, ttl 2 is missing, so the table ends at 1 although ttl 3 holds
  // the destination. Lost hops are entries, not gaps. A hop that carries the destination's address
  // but has Success false does not stop the walk.
  std::vector<Case> cases = {
      {"stops after the destination's ttl",
       {{1, {ok("10.0.0.1", 1)}}, {2, {lost(2), ok(dst, 2)}}, {3, {ok(dst, 3)}}},
       30,
       {1, 2}},
      {"gap ends the table", {{1, {ok("a", 1)}}, {3, {ok(dst, 3)}}}, 30, {1}},
      {"max hops bounds it", {{1, {lost(1)}}, {2, {lost(2)}}, {3, {lost(3)}}}, 2, {1, 2}},
      {"destination at the last ttl stays", {{1, {lost(1)}}, {2, {ok(dst, 2)}}}, 2, {1, 2}},
      {"unanswered destination address does not end it",
       {{1, {{false, dst, 1, {}}}}, {2, {lost(2)}}},
       5,
       {1, 2}},
      {"empty", {}, 30, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceMap out = ReduceFinalResult(c.in, c.maxHops, dst);
    std::vector<uint16_t> ttls;
    for (const auto& [t, hops] : out) ttls.push_back(t);
    EXPECT_EQ(ttls, c.ttls);
  }
}

TEST(BuildProbe, IsASynWithAValidChecksum) {
  for (auto [s, d] : {std::pair{"10.0.0.1", "10.9.9.9"}, std::pair{"fd00::1", "fd00:9::9"}}) {
    SCOPED_TRACE(s);
    auto src = util::ParseIP(s), dst = util::ParseIP(d);
    auto seg = BuildProbe(src, dst, 40001, 443, 0xcafef00d);
    // Byte 13 holds the TCP flags, with SYN alone set. Byte 12 holds the header length in its
    // upper half: 5 words, or 20 bytes, so there are no options.
    EXPECT_EQ(seg[13], 0x02);
    EXPECT_EQ(seg[12], 0x50);
    EXPECT_EQ(decode::Be32(seg.data() + 4), 0xcafef00du);
    EXPECT_EQ(decode::Be32(seg.data() + 8), 0u);
    EXPECT_EQ(decode::Be16(seg.data() + 14), kProbeWindow);
    // The reference builder computes the checksum independently.
    auto ref =
        testframes::tcpDatagram(s, d, {.sport = 40001, .dport = 443, .seq = 0xcafef00d, .flags = 0x02});
    // The reference starts with an IP header, 20 bytes for IPv4 and 40 for IPv6, while the probe
    // is the bare TCP segment. The checksum is at offset 16 of the TCP header in both.
    size_t ipLen = src.family == AF_INET ? 20 : 40;
    EXPECT_EQ(decode::Be16(seg.data() + 16), decode::Be16(ref.data() + ipLen + 16));
  }
}

// Answers race with the timeout check: every probe is completed exactly once.
TEST(Traceroute, EachProbeCompletesExactlyOnce) {
  Traceroute t({30, 3, 1, 80, 50ms}, "10.0.0.9", "", nullptr);
  constexpr uint32_t kProbes = 2000;
  auto sent = Clock::now() - 1s;  // already past the timeout
  // The probes are registered before any thread starts, spread over ttl 1 to 30. Sent one second
  // ago with a 50 ms timeout, each can be claimed by the first timeout check as well as by its
  // answer.
  for (uint32_t s = 0; s < kProbes; ++s) t.addInflight(s, sent, static_cast<uint16_t>(s % 30 + 1));
  std::thread icmp([&] {
    // ICMP answers take sequence numbers 0, 3, 6 and so on, SYN-ACKs take 1, 4, 7. The rest, 2, 5,
    // 8, can end only by timeout.
    for (uint32_t s = 0; s < kProbes; s += 3) {
      auto q = testframes::tcpDatagram("10.0.0.1", "10.0.0.9", {.seq = s});
      t.handleICMPMessage("10.0.0.254", q);
    }
  });
  std::thread synack([&] {
    // A SYN-ACK acknowledges the probe's sequence number plus one, because SYN itself uses up one
    // number.
    for (uint32_t s = 1; s < kProbes; s += 3) t.handleSynAck(s + 1, Clock::now());
  });
  std::thread timeout([&] {
    for (int i = 0; i < 20; ++i) t.checkTimeouts(Clock::now());
  });
  icmp.join();
  synack.join();
  timeout.join();
  t.checkTimeouts(Clock::now());
  size_t hops = 0;
  // Lists are summed because many probes share a ttl. A probe completed twice would push the sum
  // above 2000, a lost one would leave it below.
  for (const auto& [ttl, list] : t.Results()) hops += list.size();
  EXPECT_EQ(hops, kProbes);
  // Late duplicates change nothing.
  t.handleSynAck(1 + 1, Clock::now());
  t.handleICMPMessage("10.0.0.254", testframes::tcpDatagram("10.0.0.1", "10.0.0.9", {.seq = 0}));
  size_t after = 0;
  for (const auto& [ttl, list] : t.Results()) after += list.size();
  EXPECT_EQ(after, kProbes);
}

TEST(Traceroute, AnswersMatchingNoProbeAreIgnored) {
  Traceroute t({30, 3, 1, 80, 1s}, "10.0.0.9", "", nullptr);
  auto now = Clock::now();
  t.addInflight(100, now, 2);
  // A probe of an earlier trace, a SYN-ACK for someone else, a short quote.
  t.handleICMPMessage("10.0.0.254", testframes::tcpDatagram("10.0.0.1", "10.0.0.9", {.seq = 99}));
  // Acknowledges sequence number 99. The registered probe 100 would need 101.
  t.handleSynAck(100, now);
  auto q = testframes::tcpDatagram("10.0.0.1", "10.0.0.9", {.seq = 100});
  // 27 bytes are the 20-byte IP header and 7 bytes of TCP, one short of the end of the sequence
  // number.
  t.handleICMPMessage("10.0.0.254", std::span(q.data(), 27));
  // Half the timeout has passed, so the probe must still be in flight and able to take the real
  // answer below.
  t.checkTimeouts(now + 500ms);
  EXPECT_TRUE(t.Results().empty());
  // The real answer from the router.
  t.handleICMPMessage("10.0.0.254", q);
  auto r = t.Results();
  ASSERT_EQ(r.count(2), 1u);
  EXPECT_TRUE(r[2][0].Success);
  EXPECT_EQ(r[2][0].Address, "10.0.0.254");
  EXPECT_TRUE(r[2][0].RTT.has_value());
}

TEST(Traceroute, TimeoutRecordsLostProbes) {
  Traceroute t({30, 3, 1, 80, 100ms}, "10.0.0.9", "", nullptr);
  auto sent = Clock::now();
  t.addInflight(1, sent, 4);
  t.checkTimeouts(sent + 100ms);  // not more than the timeout yet
  EXPECT_TRUE(t.Results().empty());
  t.checkTimeouts(sent + 101ms);
  auto r = t.Results();
  ASSERT_EQ(r[4].size(), 1u);
  EXPECT_FALSE(r[4][0].Success);
  EXPECT_EQ(r[4][0].Address, "");
  EXPECT_FALSE(r[4][0].RTT.has_value());
}

TEST(Traceroute, SettingsThatCannotTraceFailAtOnce) {
  struct Case {
    const char* name;
    methods::TracerouteConfig cfg;
    const char* dest;
  };
  // Each case spoils one value of a setup that is otherwise usable. The values are, in order,
  // hops, measurements, parallel requests, port and timeout. Port 70000 lies above the 16-bit
  // limit of 65535.
  for (const auto& c : {Case{"zero timeout", {30, 3, 1, 80, 0ms}, "127.0.0.1"},
                        Case{"negative timeout", {30, 3, 1, 80, -5ms}, "127.0.0.1"},
                        Case{"no parallel requests", {30, 3, 0, 80, 100ms}, "127.0.0.1"},
                        Case{"no measurements", {30, 0, 1, 80, 100ms}, "127.0.0.1"},
                        Case{"no hops", {0, 3, 1, 80, 100ms}, "127.0.0.1"},
                        Case{"port out of range", {30, 3, 1, 70000, 100ms}, "127.0.0.1"},
                        Case{"unparsable destination", {30, 3, 1, 80, 100ms}, "not-an-ip"}}) {
    SCOPED_TRACE(c.name);
    Traceroute t(c.cfg, c.dest, "", nullptr);
    auto start = std::chrono::steady_clock::now();
    auto r = t.Start();
    EXPECT_FALSE(r.ok());
    // A wide bound that catches a Start that hangs on such settings instead of returning an error.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(LocalIPPort, GivesTheKernelsLocalEnd) {
  auto v4 = util::LocalIPPort("127.0.0.1");
  ASSERT_TRUE(v4.ok()) << v4.error().message;
  EXPECT_EQ(v4->ip, "127.0.0.1");
  EXPECT_NE(v4->port, 0);
  EXPECT_FALSE(util::LocalIPPort("bogus").ok());
}

}  // namespace
}  // namespace morvia::tcp
