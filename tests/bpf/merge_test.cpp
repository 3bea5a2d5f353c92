/*
 * Feeds made-up session readings into SessionMerge and checks the rows that come out.
 * checkSessionEventMerge turns running TCP counters into the interval's deltas, stores them in
 * mergeDataMap and returns the key of the row, which is zeroed when nothing was merged.
 * MergeFuncTagkey then folds such rows into tagMergeDataMap, where averages are weighted by their
 * samples. A SessionMerge remembers earlier TCP readings, so the order of calls within a test
 * matters, and clearing mergeDataMap begins a new interval without forgetting them. The last tests
 * cover address text and the byte hash.
 */
#include "bpf/merge.h"

#include <gtest/gtest.h>

#include "bpf/bpf_fixtures.h"
#include "bpf/ip_text.h"
#include <sys/socket.h>

namespace morvia::bpf {
namespace {

using common::MetricsData;

// The interval's row of a session key (any protocol, any NAT destination).
const MetricsData& Row(SessionMerge& m, const ProcessSessionKey& k) {
  // The table's key also holds protocol and NAT destination, which this scan ignores, so it
  // returns the first row whose session matches. Use it only where one row can match. The
  // reference points into the table and dies when mergeDataMap is cleared.
  for (const auto& [rk, r] : m.mergeDataMap)
    if (SameKey(rk.session, k)) return r;
  // Throwing ends the test as failed, where a default row would let checks against zero pass.
  throw std::out_of_range("no row");
}

// A row of samples as the tag-key merge receives it.
MetricsData Sampled(uint32_t avg, uint32_t rows, int32_t type) {
  MetricsData r;
  r.Protocol = 6;
  r.RowCount = rows;
  r.SendCount = rows;
  // The retransmission timeout follows the average, so merging two rows with different averages
  // also shows which timeout survives.
  r.Rto = avg;
  r.Type = type;
  // With zero rows, the form used for session-end rows, the latency and jitter fields and Samples
  // keep their defaults, so the row carries no sample.
  if (rows > 0) {
    r.AvgLatency = r.MinLatency = r.MaxLatency = avg;
    r.AvgJitter = r.MinJitter = r.MaxJitter = avg / 10;
    r.Samples = rows;
    // Widened before multiplying: 2'000'000 µs times 3000 rows is 6'000'000'000, which does not
    // fit in 32 bits.
    r.LatencySum = uint64_t{avg} * rows;
    r.JitterSum = uint64_t{avg / 10} * rows;
  }
  return r;
}

TEST(SessionMerge, TcpCountersBecomeDeltasWithHeaderOverhead) {
  SessionMerge m;
  auto k = TcpKey(10, "10.0.0.5", 41000, "10.0.0.9", 80);
  // Option 0 keeps the session's own ports in the row key, so the returned session equals k.
  auto merged = m.checkSessionEventMerge(Quality(2, 1, 900, 100, 204), 0, kEventOpen, nullptr, k,
                                         Counters(6, MV_DIRECTION_OUT, 100, 5000));
  ASSERT_TRUE(SameKey(merged.session, k));
  EXPECT_EQ(merged.protocol, MV_PROTO_TCP);
  EXPECT_EQ(Row(m, k).SendCount, 100u);
  // Header overhead is added per packet: 100 packets of 66 bytes give 6600 on top of the 5000
  // counted.
  EXPECT_EQ(Row(m, k).SendByte, 5000u + 6600u);
  EXPECT_EQ(Row(m, k).RetransCount, 2u);
  // Ends the interval. The remembered reading survives, so the next call yields differences from
  // it instead of totals.
  m.mergeDataMap.clear();

  m.checkSessionEventMerge(Quality(5, 1, 1100, 120, 204), 0, kEventOpen, nullptr, k,
                           Counters(6, MV_DIRECTION_OUT, 150, 7000));
  // Must be fetched after the second call, as the row of the first interval went with the clear.
  const MetricsData& r = Row(m, k);
  EXPECT_EQ(r.SendCount, 50u);
  // The overhead is worked out from the packet delta, not the total: 7000 - 5000 = 2000 bytes plus
  // 50 packets of 66, so 5300.
  EXPECT_EQ(r.SendByte, 2000u + 50u * 66u);
  EXPECT_EQ(r.RetransCount, 3u);
  EXPECT_EQ(r.LostCount, 0u);
  // Latency is a reading, not a counter: the new 1100 is taken as it is, not as the difference 200
  // from the earlier 900.
  EXPECT_EQ(r.AvgLatency, 1100u);
  EXPECT_EQ(r.RowCount, 1u);
  EXPECT_EQ(r.Type, common::kTypeSession);
  ASSERT_TRUE(r.Hll);
  EXPECT_EQ(r.Hll->Cardinality(), 1);
}

TEST(SessionMerge, NothingMergedWithoutTrafficOrForABaselineReading) {
  SessionMerge m;
  // Marks the connection as open before the start. It has to be added before the first reading,
  // which is when the choice between baseline and traffic is made.
  m.preexisting.Add(procinfo::ConnectionStat{AF_INET, SOCK_STREAM, {"10.0.0.5", 8080}, {"10.0.0.9", 51000},
                                             "ESTABLISHED"});
  auto k = TcpKey(10, "10.0.0.5", 8080, "10.0.0.9", 51000);
  ProcessSessionKey zero = Zeroed<ProcessSessionKey>();

  // A session open before the start: the first reading is a baseline only.
  auto r = m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 1, kEventOpen, nullptr, k,
                                    Counters(6, MV_DIRECTION_IN, 1000, 90000));
  EXPECT_TRUE(SameKey(r.session, zero));
  EXPECT_TRUE(m.mergeDataMap.empty());
  // The baseline was 1000 packets, so 1010 gives a delta of 10.
  m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 1, kEventOpen, nullptr, k,
                           Counters(6, MV_DIRECTION_IN, 1010, 90500));
  // An inbound row drops the remote port, so ports 51000 and 51001 both land under this key.
  auto merged = MergedKey(k, MV_DIRECTION_IN, 1);
  EXPECT_EQ(Row(m, merged).SendCount, 10u);

  // A new session on the same listening port, seen to begin, counts from zero.
  auto fresh = TcpKey(10, "10.0.0.5", 8080, "10.0.0.9", 51001);
  // Not in the preexisting list, so its first reading counts whole: 7 packets join the 10 already
  // in the row and make 17.
  m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 1, kEventOpen, nullptr, fresh,
                           Counters(6, MV_DIRECTION_IN, 7, 700));
  EXPECT_EQ(Row(m, merged).SendCount, 17u);

  // Counters that went backwards (a recreated entry) give zero, not a huge delta.
  m.mergeDataMap.clear();
  // The remembered count is 1010 and the reading says 3. An unsigned subtraction would wrap to
  // over four thousand million packets.
  r = m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 1, kEventOpen, nullptr, k,
                               Counters(6, MV_DIRECTION_IN, 3, 100));
  EXPECT_TRUE(SameKey(r.session, zero));

  // Neither TCP nor UDP.
  r = m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 1, kEventOpen, nullptr,
                               TcpKey(1, "1.1.1.1", 1, "2.2.2.2", 2), Counters(1, MV_DIRECTION_OUT, 5, 5));
  EXPECT_TRUE(SameKey(r.session, zero));
}

TEST(SessionMerge, OutboundSessionsOfOneProcessMergeIntoOneRow) {
  SessionMerge m;
  // Collects sessions that closed, under their merged key. Only the call that passes it with
  // kEventClose adds an entry here.
  CloseEventTable closes;
  auto a = TcpKey(10, "10.0.0.5", 40000, "10.0.0.9", 443);
  // Differs from a only in the local port, which the merge option sets to 0 for outbound sessions,
  // so both share one row.
  auto b = TcpKey(10, "10.0.0.5", 40001, "10.0.0.9", 443);
  auto ma = m.checkSessionEventMerge(Quality(0, 0, 1000, 100, 200), 1, kEventOpen, nullptr, a,
                                     Counters(6, MV_DIRECTION_OUT, 4, 400));
  auto mb = m.checkSessionEventMerge(Quality(1, 0, 3000, 300, 400), 1, kEventClose, &closes, b,
                                     Counters(6, MV_DIRECTION_OUT, 6, 600));
  ASSERT_TRUE(SameKey(ma, mb));
  EXPECT_EQ(ma.session.fourTuple.sport, 0);
  EXPECT_EQ(ma.session.fourTuple.dport, 443);
  ASSERT_EQ(m.mergeDataMap.size(), 1u);
  const MetricsData& r = Row(m, ma.session);
  EXPECT_EQ(r.RowCount, 2u);
  EXPECT_EQ(r.SendCount, 10u);
  EXPECT_EQ(r.Hll->Cardinality(), 2);
  EXPECT_EQ(r.MinLatency, 1000u);
  EXPECT_EQ(r.MaxLatency, 3000u);
  // Two samples of 1000 and 3000 sum to 4000, and half of that is 2000. The timeout is not
  // averaged: the larger of 200 and 400 stays.
  EXPECT_EQ(r.AvgLatency, 2000u);
  EXPECT_EQ(r.Rto, 400u);
  // Last interval's session-end row meeting this row adds no reading.
  stateData ended{};
  ended.SessionState.protocol = MV_PROTO_TCP;
  // An empty optional stands for the missing quality reading. The row count must stay at 2, or
  // sessions that ended an interval ago would be counted again.
  m.MergeFuncSessionkey(ended, std::nullopt, common::kTypeCloseEvent, ma);
  EXPECT_EQ(Row(m, ma.session).RowCount, 2u);
  EXPECT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes.at(mb).SessionState.sendCount, 6u);

  // Inbound rows lose the remote port, unknown direction keeps both.
  auto in = MergedKey(a, MV_DIRECTION_IN, 1);
  EXPECT_EQ(in.fourTuple.sport, 40000);
  EXPECT_EQ(in.fourTuple.dport, 0);
  auto unknown = MergedKey(a, MV_DIRECTION_UNKNOWN, 1);
  EXPECT_TRUE(SameKey(unknown, a));
  // Without the merge option the key comes back unchanged, even for a direction that would
  // otherwise lose a port.
  EXPECT_TRUE(SameKey(MergedKey(a, MV_DIRECTION_OUT, 0), a));
}

// UDP readings are sums for the interval already, so each is added whole. If the first were
// remembered, the identical second one would give a delta of zero and SendCount would stay at 2.
TEST(SessionMerge, UdpSumsAreNotRemembered) {
  SessionMerge m;
  auto k = TcpKey(7, "10.0.0.5", 5353, "10.0.0.53", 53);
  // The trailing 42 is the header size added per packet. Each reading receives 300 + 2 * 42 = 384
  // bytes, and two readings make 768.
  auto v = Counters(17, MV_DIRECTION_OUT, 2, 100, 2, 300, 42);
  m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 0, kEventClose, nullptr, k, v);
  m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 0, kEventClose, nullptr, k, v);
  EXPECT_TRUE(m.oldDataMap.empty());
  const MetricsData& r = Row(m, k);
  EXPECT_EQ(r.SendCount, 4u);
  EXPECT_EQ(r.RecvByte, 2 * (300u + 2 * 42u));
  EXPECT_EQ(r.AvgLatency, 0u);
}

TEST(SessionMerge, NatDestinationBecomesText) {
  SessionMerge m;
  auto k = TcpKey(7, "10.0.0.5", 40000, "10.0.0.1", 80);
  auto v = Counters(6, MV_DIRECTION_OUT, 1, 10);
  // The address goes in as binary with the counters and comes out of the row as text. Row() still
  // finds the row by k alone because it ignores the NAT part of the key.
  v.natDaddr = V4("10.1.2.3");
  m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 0, kEventOpen, nullptr, k, v);
  EXPECT_EQ(Row(m, k).NatDaddr, "10.1.2.3");
  EXPECT_EQ(Row(m, k).NatDaddrv6, "");
}

TEST(SessionMerge, BigCountersKeepEveryByteAndSlowPeersKeepTheirAverage) {
  SessionMerge m;
  auto k = TcpKey(7, "10.0.0.5", 40000, "10.0.0.1", 80);
  // 70 million packets with 66 header bytes: the overhead alone passes 2^32.
  m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 0, kEventOpen, nullptr, k,
                           Counters(6, MV_DIRECTION_OUT, 70'000'000, 1));
  // The overhead is 4'620'000'000 bytes, above the 32-bit limit of 4'294'967'295. The ull suffix
  // keeps the expected value from overflowing too.
  EXPECT_EQ(Row(m, k).SendByte, 1 + 70'000'000ull * 66);

  common::MergeKey key;
  // The sums are 6'000'000'000 for this row and 4'000'000'000 for the next. Together
  // 10'000'000'000 over 4000 samples gives 2'500'000.
  MetricsData a = Sampled(2'000'000, 3000, common::kTypeSession);  // 2 s
  m.MergeFuncTagkey(kCategoryTcp, key, a);
  MetricsData b = Sampled(4'000'000, 1000, common::kTypeSession);
  m.MergeFuncTagkey(kCategoryTcp, key, b);
  EXPECT_EQ(m.tagMergeDataMap[kCategoryTcp].at(key).AvgLatency, 2'500'000u);
}

// Covers both orders in which traffic and session-end rows can meet under one tag key, since the
// row stored first must not decide the outcome.
TEST(TagKeyMerge, WeightedMeansSessionEndRowsAndEstimators) {
  SessionMerge m;
  common::MergeKey key;
  key.Protocol = "TCP";
  auto mk = Sampled;
  auto& table = m.tagMergeDataMap[kCategoryTcp];

  MetricsData first = mk(200, 3, common::kTypeSession);
  first.Hll = hll::NewHyperLogLogInt(10);
  first.Hll->OfferLong(1);
  m.MergeFuncTagkey(kCategoryTcp, key, first);
  // One sample of 100 against three of 200: (600 + 100) / 4 = 175. An unweighted mean would give
  // 150.
  MetricsData second = mk(100, 1, common::kTypeSession);
  second.CmdLine = "curl";
  second.Hll = hll::NewHyperLogLogInt(10);
  second.Hll->OfferLong(2);
  m.MergeFuncTagkey(kCategoryTcp, key, second);
  // A copy taken at this point. The checks after the next merge read the table again, as the
  // copy's counts would not change.
  MetricsData r = table.at(key);
  EXPECT_EQ(r.AvgLatency, 175u);
  EXPECT_EQ(r.MinLatency, 100u);
  EXPECT_EQ(r.MaxLatency, 200u);
  EXPECT_EQ(r.RowCount, 4u);
  EXPECT_EQ(r.Rto, 200u);  // the larger
  // The first row came without a command line, so the later one fills it in.
  EXPECT_EQ(r.CmdLine, "curl");
  EXPECT_EQ(r.Hll->Cardinality(), 2);

  // A session-end row leaves an existing row alone.
  m.MergeFuncTagkey(kCategoryTcp, key, mk(0, 0, common::kTypeCloseEvent));
  EXPECT_EQ(table.at(key).RowCount, 4u);
  EXPECT_EQ(table.at(key).MinLatency, 100u);

  // A session-end row stored first takes the traffic row's figures, type and estimator.
  common::MergeKey other = key;
  // A different port makes a separate key, so this row starts empty and the session-end row is the
  // one stored first.
  other.ForeignPort = 1;
  m.MergeFuncTagkey(kCategoryTcp, other, mk(0, 0, common::kTypeCloseEvent));
  m.MergeFuncTagkey(kCategoryTcp, other, first);
  r = table.at(other);
  // The stored row had no samples, so its minimum of zero is replaced and not compared. Otherwise
  // it would beat 200.
  EXPECT_EQ(r.MinLatency, 200u);
  EXPECT_EQ(r.AvgLatency, 200u);
  EXPECT_EQ(r.Type, common::kTypeSession);
  EXPECT_EQ(r.RowCount, 3u);
  ASSERT_TRUE(r.Hll);
}

// Averages come from sums divided once: a running integer mean sticks at the
// minimum once the samples outnumber their spread.
TEST(SessionMerge, AveragesOfManySessionsDoNotDriftToTheMinimum) {
  SessionMerge m;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < 1000; ++i) {
    // 7919 and 201 share no factor, so the remainders run through all 201 values before repeating:
    // i = 0 gives 900, i = 1 gives 980.
    const uint32_t latency = 900 + (i * 7919) % 201;  // 900..1100 µs, spread evenly
    sum += latency;
    // Each session has its own local port and is new, so its one packet counts, while the merge
    // option puts all thousand into one row. A close event without a close table is accepted.
    m.checkSessionEventMerge(Quality(0, 0, latency, latency / 10, 200), 1, kEventClose, nullptr,
                             TcpKey(7, "10.0.0.5", static_cast<uint16_t>(30000 + i), "10.0.0.9", 443),
                             Counters(6, MV_DIRECTION_OUT, 1, 100));
  }
  ASSERT_EQ(m.mergeDataMap.size(), 1u);
  const MetricsData& r = m.mergeDataMap.begin()->second;
  // Both sides divide the whole sum once, so they round down alike and must match exactly.
  EXPECT_EQ(r.AvgLatency, sum / 1000);
  EXPECT_EQ(r.LatencySum, sum);
  EXPECT_EQ(r.Samples, 1000u);

  // The same rows folded one by one into the minute's table.
  common::MergeKey key;
  uint64_t minuteSum = 0;
  for (uint32_t i = 0; i < 44'700; ++i) {
    const uint32_t latency = 20'000 + (i * 7919) % 10'001;  // 20..30 ms
    minuteSum += latency;
    // Each call brings one sample, the case in which a rounded running mean would lose the most.
    m.MergeFuncTagkey(kCategoryTcp, key, Sampled(latency, 1, common::kTypeSession));
  }
  const MetricsData& minute = m.tagMergeDataMap[kCategoryTcp].at(key);
  EXPECT_EQ(minute.AvgLatency, minuteSum / 44'700);
  EXPECT_EQ(minute.LatencySum, minuteSum);  // past 2^32 µs, kept whole
}

// A latency of zero means no measurement yet. The row still counts the session, but the zero must
// enter neither the average, which would become 750, nor the minimum.
TEST(SessionMerge, AReadingWithoutRoundTripFigureIsNoSample) {
  SessionMerge m;
  auto a = TcpKey(7, "10.0.0.5", 40000, "10.0.0.9", 443);
  auto b = TcpKey(7, "10.0.0.5", 40001, "10.0.0.9", 443);
  m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 1, kEventOpen, nullptr, a,
                           Counters(6, MV_DIRECTION_OUT, 2, 20));
  m.checkSessionEventMerge(Quality(0, 0, 1500, 300, 204), 1, kEventOpen, nullptr, b,
                           Counters(6, MV_DIRECTION_OUT, 2, 20));
  const MetricsData& r = Row(m, MergedKey(a, MV_DIRECTION_OUT, 1));
  EXPECT_EQ(r.RowCount, 2u);
  EXPECT_EQ(r.Samples, 1u);
  EXPECT_EQ(r.MinLatency, 1500u);
  EXPECT_EQ(r.AvgLatency, 1500u);
  EXPECT_EQ(r.MinJitter, 300u);

  // A session-end row has no sample and does not lower the minute's minimum.
  common::MergeKey key;
  m.MergeFuncTagkey(kCategoryTcp, key, Sampled(0, 0, common::kTypeCloseEvent));
  // The row lives in mergeDataMap, which this call leaves alone, so the reference stays valid.
  m.MergeFuncTagkey(kCategoryTcp, key, r);
  EXPECT_EQ(m.tagMergeDataMap[kCategoryTcp].at(key).MinLatency, 1500u);
  EXPECT_EQ(m.tagMergeDataMap[kCategoryTcp].at(key).Rto, 204u);  // the session-end row came first
}

// Rows are apart by protocol and by the address NAT chose: TCP and UDP to the
// same port, and two backends behind one service address.
TEST(SessionMerge, ProtocolAndNatDestinationAreInTheRowKey) {
  SessionMerge m;
  CloseEventTable closes;
  auto tcp = TcpKey(7, "10.0.0.5", 40000, "10.0.0.53", 53);
  m.checkSessionEventMerge(Quality(0, 0, 800, 80, 200), 1, kEventOpen, nullptr, tcp,
                           Counters(6, MV_DIRECTION_OUT, 3, 300));
  // The same four-tuple as the TCP session above, so protocol alone keeps the rows apart. Row()
  // could return either one here, hence the lookup by the returned key.
  auto udp = m.checkSessionEventMerge(Quality(0, 0, 0, 0, 0), 1, kEventClose, &closes, tcp,
                                      Counters(17, MV_DIRECTION_OUT, 5, 500));
  ASSERT_EQ(m.mergeDataMap.size(), 2u);
  EXPECT_EQ(udp.protocol, MV_PROTO_UDP);
  EXPECT_EQ(m.mergeDataMap.at(udp).SendCount, 5u);
  EXPECT_EQ(closes.count(udp), 1u);
  for (const auto& [k, r] : m.mergeDataMap)
    if (k.protocol == MV_PROTO_TCP) {
      EXPECT_EQ(r.SendCount, 3u);
      EXPECT_EQ(r.MinLatency, 800u);
    }

  m.mergeDataMap.clear();
  // Each call uses a new local port, which the merge then drops. What is left to tell the rows
  // apart is the backend address.
  auto toBackend = [&](uint16_t port, const char* backend, uint32_t packets) {
    auto v = Counters(6, MV_DIRECTION_OUT, packets, packets * 100);
    v.natDaddr = V4(backend);
    return m.checkSessionEventMerge(Quality(0, 0, 900, 90, 200), 1, kEventOpen, nullptr,
                                    TcpKey(7, "10.0.0.5", port, "10.96.0.10", 80), v);
  };
  // 1000 packets against 1 makes traffic booked to the wrong backend plain to see.
  auto one = toBackend(41000, "10.244.1.5", 1000);
  auto two = toBackend(41001, "10.244.2.7", 1);
  ASSERT_EQ(m.mergeDataMap.size(), 2u);
  EXPECT_EQ(m.mergeDataMap.at(one).NatDaddr, "10.244.1.5");
  EXPECT_EQ(m.mergeDataMap.at(one).SendCount, 1000u);
  EXPECT_EQ(m.mergeDataMap.at(two).NatDaddr, "10.244.2.7");
  EXPECT_EQ(m.mergeDataMap.at(two).SendCount, 1u);
}

TEST(IpText, Rfc5952) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The cases cover the choice of zero run: the longest wins (2001:0:0:1::1), the first wins a tie
  // (2001:db8::1:0:0:1), and a single zero group stays written out. IPv4-mapped addresses come out
  // as plain dotted text.
  for (const Case& c :
       {Case{"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"}, Case{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        Case{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"}, Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        Case{"::1", "::1"}, Case{"::", "::"}, Case{"fe80::ABCD:0001", "fe80::abcd:1"},
        Case{"::ffff:10.1.2.3", "10.1.2.3"}, Case{"1:0:0:0:0:0:0:0", "1::"}}) {
    uint8_t b[16];
    // A failed parse would leave b uninitialised, so the test stops here instead of formatting it.
    ASSERT_EQ(::inet_pton(AF_INET6, c.in, b), 1) << c.in;
    EXPECT_EQ(IPv6Text(b), c.want) << c.in;
  }
  EXPECT_EQ(IPv4Text(V4("192.168.7.1")), "192.168.7.1");
}

TEST(ByteHash, Fnv1a64) {
  // With no bytes to mix in, the hash is its starting value, the FNV-1a 64-bit offset basis.
  EXPECT_EQ(getByteHash({}), 14695981039346656037ull);
  const uint8_t a[] = {'a'};
  EXPECT_EQ(getByteHash(a), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace morvia::bpf
