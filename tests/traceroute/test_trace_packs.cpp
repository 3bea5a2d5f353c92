/*
 * Checks how a trace result becomes packs, first by building them in memory and then by sending
 * them to a local collector. The builder turns a map of records per TTL into one pack per
 * measurement index, each holding parallel lists of hop numbers, addresses and latencies. The
 * helpers unpack those lists for comparison. The last test starts a collector and a secure
 * session, and has to wait for the session's identity before it sends.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/session_config.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/collector_server.h"
#include "traceroute/send_trace_route.h"
#include "traceroute/test_support.h"

namespace morvia::traceroute {
namespace {

using namespace std::chrono_literals;
using methods::TraceMap;
using methods::TracerouteHop;

TraceData record() {
  TraceData d;
  d.LocalIP = "10.1.1.2";
  d.ForeignIP = "10.1.3.2";
  d.ForeignPort = 8080;
  return d;
}

// A null value or one that is not a list gives an empty vector, so the comparison fails instead of
// the test crashing. An element of another type makes the reference cast throw std::bad_cast.
std::vector<int32_t> ints(const value::ValuePtr& v) {
  std::vector<int32_t> out;
  auto* l = dynamic_cast<value::ListValue*>(v.get());
  for (size_t i = 0; l && i < l->Size(); ++i) out.push_back(dynamic_cast<value::IntValue&>(*l->Get(i)).Val);
  return out;
}
std::vector<std::string> texts(const value::ValuePtr& v) {
  std::vector<std::string> out;
  auto* l = dynamic_cast<value::ListValue*>(v.get());
  for (size_t i = 0; l && i < l->Size(); ++i) out.push_back(l->GetString(i));
  return out;
}
std::vector<float> floats(const value::ValuePtr& v) {
  std::vector<float> out;
  auto* l = dynamic_cast<value::ListValue*>(v.get());
  for (size_t i = 0; l && i < l->Size(); ++i) out.push_back(dynamic_cast<value::FloatValue&>(*l->Get(i)).Val);
  return out;
}

// Three measurements, destination reached at TTL 4, TTL 2 silent.
TraceMap fourHops() {
  // The RTT encodes both indexes: TTL 1 with k = 2 gives 1500 * 1 + 2 = 1502 microseconds. A
  // record placed under the wrong hop or index therefore shows up in the latency list.
  TraceMap m;
  for (uint16_t t = 1; t <= 4; ++t) {
    for (int k = 0; k < 3; ++k) {
      if (t == 2) {
        m[t].push_back({false, "", t, std::nullopt});
      } else {
        std::string a = t == 4 ? "10.1.3.2" : "10.1." + std::to_string(t) + ".1";
        m[t].push_back({true, a, t, std::chrono::microseconds(1500 * t + k)});
      }
    }
  }
  return m;
}

TEST(TraceRoutePacks, OnePackPerMeasurementIndex) {
  TraceMap m = fourHops();
  // The arguments after the map are the measurement count and the timeout in milliseconds; the
  // braces hold the project code, object id and time, checked below in that order.
  auto packs = BuildTraceRoutePacks(record(), &m, 3, 300, {77, 5, 1234});
  ASSERT_TRUE(packs.ok()) << packs.error().message;
  ASSERT_EQ(packs->size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    const auto& p = *(*packs)[k];
    SCOPED_TRACE(k);
    EXPECT_EQ(p.Category, "npm_trace_route");
    EXPECT_EQ(p.Pcode, 77);
    EXPECT_EQ(p.Oid, 5);
    EXPECT_EQ(p.Time, 1234);
    EXPECT_EQ(p.Tags->Keys(), (std::vector<std::string>{"local_ip", "foreign_ip", "foreign_port", "index"}));
    EXPECT_EQ(p.GetTag("index"), std::to_string(k));
    EXPECT_EQ(p.GetTag("foreign_port"), "8080");
    EXPECT_EQ(p.Data->Keys(), (std::vector<std::string>{"hop", "route_ip", "latency", "timeout"}));
    EXPECT_EQ(ints(p.Get("hop")), (std::vector<int32_t>{1, 2, 3, 4}));
    // A lost hop keeps its place as "*" with latency -1, so entry i of each list describes the
    // same hop.
    EXPECT_EQ(texts(p.Get("route_ip")), (std::vector<std::string>{"10.1.1.1", "*", "10.1.3.1", "10.1.3.2"}));
    auto lat = floats(p.Get("latency"));
    ASSERT_EQ(lat.size(), 4u);
    // Latency is in milliseconds: for k = 2, 1502 microseconds become 1.5 + 0.002 = 1.502.
    EXPECT_FLOAT_EQ(lat[0], 1.5f + static_cast<float>(k) / 1000);
    EXPECT_EQ(lat[1], -1);
    EXPECT_EQ(dynamic_cast<value::DecimalValue&>(*p.Get("timeout")).Val, 300);
  }
}

TEST(TraceRoutePacks, RefusesWhatCannotBeBuilt) {
  EXPECT_EQ(BuildTraceRoutePacks(record(), nullptr, 3, 300, {}).error().message, "Trace Map nil");
  TraceMap m = fourHops();
  // The rows hold three records each, more than the stated count of two, which is refused rather
  // than cut short.
  EXPECT_EQ(BuildTraceRoutePacks(record(), &m, 2, 300, {}).error().message, "Trace Map Error");
  // Fewer records than measurements: the missing indexes just get shorter lists.
  m[3].pop_back();
  auto packs = BuildTraceRoutePacks(record(), &m, 3, 300, {});
  ASSERT_TRUE(packs.ok());
  // Hop 3 has no third record, so index 2 leaves it out. The hop list still names 4 after 2, which
  // keeps the gap visible.
  EXPECT_EQ(ints((*packs)[2]->Get("hop")), (std::vector<int32_t>{1, 2, 4}));
}

// The packs of a trace reach a real collector over the agent's secure session.
class Collector : public collector::PackSink {
 public:
  // Code and pack are appended under one lock and only for matching packs, so codes[i] belongs to
  // packs[i].
  void OnPack(const collector::AgentInfo&, uint8_t code, const collector::DecodedPack& p) override {
    std::lock_guard g(mu);
    if (auto* t = dynamic_cast<pack::TagCountPack*>(p.pack.get()); t && t->Category == "npm_trace_route") {
      codes.push_back(code);
      packs.push_back(std::static_pointer_cast<pack::TagCountPack>(p.pack));
    }
  }
  std::mutex mu;
  std::vector<uint8_t> codes;
  std::vector<std::shared_ptr<pack::TagCountPack>> packs;
};

TEST(TraceRoutePacks, ReachTheLocalCollector) {
  TraceMap m = fourHops();
  // Has to run before StartNet: it checks that sending without a session returns an error.
  EXPECT_EQ(SendTraceRoute(record(), &m, 3, 300).error().message, "Get Secure Error");

  Collector sink;
  constexpr int64_t kPcode = 4242;
  io::Bytes secret = collector::RandomBytes(16);
  collector::CollectorOptions opt;
  opt.listen = "127.0.0.1:0";
  opt.project = crypto::AccessKey{kPcode, secret};
  collector::CollectorServer server(opt, sink, [](const std::string&) {});
  ASSERT_TRUE(server.Listen().ok());
  // Serve occupies its thread until Stop, so it gets one of its own; `sink` and `server` are
  // declared earlier and outlive it.
  std::thread serve([&] { server.Serve(); });
  secure::ResetNet();
  auto st = secure::StartNet({secure::WithAccessKey(collector::MakeAccessKey(kPcode, secret)),
                              secure::WithServers({"127.0.0.1:" + std::to_string(server.Port())}),
                              secure::WithObjectName("trace-test")});
  ASSERT_TRUE(st.ok()) << st.error().message;
  // StartNet returning ok is not enough, because the project code and object id may arrive later.
  // The packs carry the project code, which is compared with kPcode below.
  ASSERT_TRUE(tracetest::Eventually([] {
    auto& sm = secure::GetSecurityMaster();
    return sm.PCODE() != 0 && sm.OID() != 0;
  }));
  ASSERT_TRUE(SendTraceRoute(record(), &m, 3, 300).ok());
  ASSERT_TRUE(tracetest::Eventually([&] {
    std::lock_guard g(sink.mu);
    return sink.packs.size() == 3;
  }));
  {
    std::lock_guard g(sink.mu);
    // A set, because the test does not depend on the order in which the three packs arrive.
    std::set<std::string> indexes;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sink.codes[i], secure::NET_SECURE_HIDE);
      EXPECT_EQ(sink.packs[i]->Pcode, kPcode);
      EXPECT_EQ(sink.packs[i]->GetTag("foreign_ip"), "10.1.3.2");
      EXPECT_EQ(texts(sink.packs[i]->Get("route_ip")).back(), "10.1.3.2");
      indexes.insert(sink.packs[i]->GetTag("index"));
    }
    EXPECT_EQ(indexes, (std::set<std::string>{"0", "1", "2"}));
  }
  // The client session ends before the server stops, and Stop must come before join, which would
  // otherwise wait forever.
  secure::ResetNet();
  server.Stop();
  serve.join();
}

}  // namespace
}  // namespace morvia::traceroute
