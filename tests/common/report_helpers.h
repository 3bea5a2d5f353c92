// Builders and readers shared by the report tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/session_records.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/map_value.h"

namespace morvia::common {

// A pack as the collector reads it back from the wire.
template <class P>
std::shared_ptr<P> OverTheWire(P& p) {
  // Encoding and parsing again means the test reads decoded values and never the sender's own
  // objects, so a field lost in the encoding shows up.
  io::Bytes b = pack::ToBytesPack(p);
  pack::PackPtr back = pack::ToPack(b);
  auto* typed = dynamic_cast<P*>(back.get());
  if (!typed) return nullptr;
  // The cast left both pointers on one object. Ownership must leave back before the shared_ptr
  // takes it, or the pack would be deleted twice; after a failed cast, back still frees it.
  back.release();
  return std::shared_ptr<P>(typed);
}

// A report pack as the collector reads it back from the wire.
inline std::shared_ptr<pack::TagCountPack> Received(pack::Pack& p) {
  io::Bytes b = pack::ToBytesPack(p);
  pack::PackPtr back = pack::ToPack(b);
  auto* typed = dynamic_cast<pack::TagCountPack*>(back.get());
  if (!typed) return nullptr;
  back.release();
  return std::shared_ptr<pack::TagCountPack>(typed);
}

inline std::vector<std::string> Keys(const value::MapValue& m) { return m.Keys(); }

// Returns a reference into the pack's own data, so the pack must outlive it. A column that is
// missing or is not a list yields the shared empty list, which is how a test sees Size() 0 for an
// absent column.
inline const value::ListValue& Column(const pack::TagCountPack& p, const std::string& name) {
  static const value::ListValue empty;
  auto v = p.Data->Get(name);
  auto* l = dynamic_cast<const value::ListValue*>(v.get());
  return l ? *l : empty;
}

// avgLatency must be at least 50, because the minimum is an unsigned subtraction that would wrap
// below that.
inline MetricsData TcpRow(uint32_t avgLatency, uint32_t rows) {
  MetricsData m;
  m.Protocol = 6;
  m.Ether = 0x8000;
  m.Direction = 2;
  m.SendCount = 10;
  m.RecvCount = 8;
  m.SendByte = 1500;
  m.RecvByte = 900;
  m.MaxLatency = avgLatency + 500;
  m.MinLatency = avgLatency - 50;
  m.AvgLatency = avgLatency;
  m.MaxJitter = 300;
  m.MinJitter = 100;
  m.AvgJitter = 200;
  m.RetransCount = 3;
  m.LostCount = 1;
  m.RowCount = rows;
  m.Samples = rows;
  // Widened before multiplying: 3,000,000 times 2000 is 6,000,000,000, which does not fit 32 bits.
  m.LatencySum = uint64_t{avgLatency} * rows;
  m.JitterSum = uint64_t{200} * rows;
  m.Rto = 204;
  m.Type = kTypeSession;
  m.Hll = hll::NewHyperLogLogInt(10);
  // Two different values go in, so the estimator's session count comes out as 2.
  m.Hll->OfferLong(1);
  m.Hll->OfferLong(2);
  return m;
}

inline MergeKey Key(const std::string& protocol, const std::string& pid = "") {
  MergeKey k;
  k.LocalIP = "10.0.0.5";
  k.LocalPort = 0;
  k.ForeignIP = "10.0.0.9";
  k.ForeignPort = 443;
  k.Protocol = protocol;
  k.Direction = "OUT";
  k.Pid = pid;
  k.HostName = "host1";
  k.ProcessName = "curl";
  k.ProcessType = "curl";
  k.AppName = "app";
  return k;
}

}  // namespace morvia::common
