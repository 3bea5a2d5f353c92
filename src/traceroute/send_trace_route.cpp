/*
 * Reshapes a trace result, which is grouped by TTL, into packs grouped by measurement index, and
 * sends them. BuildTraceRoutePacks works only on its arguments, identity and time included, while
 * SendTraceRoute takes those from the secure session and the clock. The packs are all built before
 * the first is sent, so a result that is rejected sends nothing.
 */
#include "traceroute/send_trace_route.h"

#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::traceroute {

namespace {

// Three parallel columns for one measurement index: position i in each describes the same probe.
struct Lists {
  std::shared_ptr<value::ListValue> hop = std::make_shared<value::ListValue>();
  std::shared_ptr<value::ListValue> route = std::make_shared<value::ListValue>();
  std::shared_ptr<value::ListValue> latency = std::make_shared<value::ListValue>();
};

}  // namespace

result::Result<std::vector<std::shared_ptr<pack::TagCountPack>>> BuildTraceRoutePacks(
    const TraceData& record, const methods::TraceMap* result, int32_t measurementCount, int32_t timeoutMs,
    const PackIdentity& id) {
  if (result == nullptr) return result::Error{"Trace Map nil"};
  // A negative count becomes 0, which yields no packs, or an error if the first TTLs hold any
  // record.
  size_t count = measurementCount > 0 ? static_cast<size_t>(measurementCount) : 0;
  std::vector<Lists> lists(count);
  // TTLs 1, 2, ... as long as the result has them.
  for (uint32_t t = 1;; ++t) {
    auto it = result->find(static_cast<uint16_t>(t));
    // The first missing TTL ends the walk, so with 1, 2 and 4 present, 4 is left out. The bound on
    // t stops the loop before the 16-bit key, wrapped to 0, could start over.
    if (t > 0xffff || it == result->end()) break;
    // Guards the lists[k] access below. Fewer records than count are fine: with count 3 and two
    // records at TTL 2, the third list simply has no entry for that TTL.
    if (it->second.size() > count) return result::Error{"Trace Map Error"};
    for (size_t k = 0; k < it->second.size(); ++k) {
      const auto& h = it->second[k];
      lists[k].hop->Add(std::make_shared<value::IntValue>(static_cast<int32_t>(t)));
      if (h.Success) {
        lists[k].route->Add(std::make_shared<value::TextValue>(h.Address));
        // Dividing by a million turns a count of 1500000 into 1.5. An answer without a round-trip
        // time keeps its address and gets -1.
        double ms = h.RTT ? static_cast<double>(h.RTT->count()) / 1000 / 1000 : -1;
        lists[k].latency->Add(std::make_shared<value::FloatValue>(static_cast<float>(ms)));
      } else {
        // A lost probe still adds an entry to every column, which keeps them aligned.
        lists[k].route->Add(std::make_shared<value::TextValue>("*"));
        lists[k].latency->Add(std::make_shared<value::FloatValue>(-1.0f));
      }
    }
  }
  std::vector<std::shared_ptr<pack::TagCountPack>> packs;
  for (size_t k = 0; k < count; ++k) {
    auto p = std::make_shared<pack::TagCountPack>();
    p->Time = id.time;
    p->Pcode = id.pcode;
    p->Oid = id.oid;
    p->Category = kTraceRouteCategory;
    p->PutTag("local_ip", record.LocalIP);
    p->PutTag("foreign_ip", record.ForeignIP);
    p->PutTag("foreign_port", std::to_string(record.ForeignPort));
    p->PutTag("index", std::to_string(k));
    p->Put("hop", std::static_pointer_cast<value::Value>(lists[k].hop));
    p->Put("route_ip", std::static_pointer_cast<value::Value>(lists[k].route));
    p->Put("latency", std::static_pointer_cast<value::Value>(lists[k].latency));
    p->Put("timeout", static_cast<int64_t>(timeoutMs));
    packs.push_back(std::move(p));
  }
  return packs;
}

result::Status SendTraceRoute(const TraceData& record, const methods::TraceMap* result,
                              int32_t measurementCount, int32_t timeoutMs) {
  auto& sm = secure::GetSecurityMaster();
  if (sm.PCODE() == 0 || sm.OID() == 0) return result::Error{"Get Secure Error"};
  // The time is taken once, so all packs of a trace carry the same timestamp.
  auto packs = BuildTraceRoutePacks(record, result, measurementCount, timeoutMs,
                                    PackIdentity{sm.PCODE(), sm.OID(), dateutil::Now()});
  if (!packs.ok()) return packs.error();
  for (auto& p : *packs) secure::Send(secure::NET_SECURE_HIDE, p, true);
  return {};
}

}  // namespace morvia::traceroute
