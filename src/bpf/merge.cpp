/*
 * Turns running totals from the kernel into figures for one interval and folds them into rows.
 * checkSessionEventMerge drives the session side: it takes the difference from the last reading in
 * oldDataMap, updates that history, builds the row key and adds the result to mergeDataMap through
 * MergeFuncSessionkey. MergeTagRow separately folds finished rows into the tag table of their
 * category. Both sides add up counters, keep the largest timeout and join the estimators of
 * distinct sessions.
 */
#include "bpf/merge.h"

#include <algorithm>
#include <cstring>

#include "bpf/ip_text.h"

namespace morvia::bpf {

using common::MetricsData;

namespace {

// Unsigned subtraction would wrap to a huge figure when a counter restarts: 5 minus 7 gives 0
// here.
uint32_t minus(uint32_t a, uint32_t b) { return a < b ? 0 : a - b; }
uint64_t minus(uint64_t a, uint64_t b) { return a < b ? 0 : a - b; }

bool anyByte(const uint8_t (&b)[16]) {
  for (uint8_t x : b)
    if (x) return true;
  return false;
}

// An all-zero address means no translation in this reading, so an address the row already has is
// kept.
void takeNat(MetricsData& r, const SessionStateValue& s) {
  if (s.natDaddr != 0) r.NatDaddr = IPv4Text(s.natDaddr);
  if (anyByte(s.natDaddrv6)) r.NatDaddrv6 = IPv6Text(s.natDaddrv6);
}

}  // namespace

uint64_t getByteHash(std::span<const uint8_t> bytes) {
  uint64_t h = 14695981039346656037ULL;
  for (uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ULL;
  }
  return h;
}

SessionStateValue diffSessionState(const SessionStateValue& c, const SessionStateValue& l) {
  SessionStateValue d = c;
  d.sendCount = minus(c.sendCount, l.sendCount);
  d.recvCount = minus(c.recvCount, l.recvCount);
  d.sendByte = minus(c.sendByte, l.sendByte);
  d.recvByte = minus(c.recvByte, l.recvByte);
  return d;
}

ProcessSessionKey MergedKey(const ProcessSessionKey& k, uint8_t direction, int sessionMerge) {
  ProcessSessionKey m = k;
  if (sessionMerge == 1) {
    // With merging on, incoming connections that differ only in dport share one row. Other
    // directions and other sessionMerge values keep both ports.
    if (direction == MV_DIRECTION_IN) m.fourTuple.dport = 0;
    if (direction == MV_DIRECTION_OUT) m.fourTuple.sport = 0;
  }
  return m;
}

std::pair<uint8_t, bool> SessionMerge::getSessionState(stateData& out, int /*eventType*/,
                                                       const ProcessSessionKey& k, const SessionStateValue& c,
                                                       const LastReading* last) {
  // Can become true only on a first reading; later ones have a last reading to subtract and are
  // merged normally.
  bool skip = false;
  if (last) {
    out.SessionState = diffSessionState(c, last->session);
  } else {
    out.SessionState = c;
    // A session the probes saw begin counts from zero; one that was open
    // before counts from its first reading.
    skip = c.protocol == MV_PROTO_TCP && preexisting.Contains(k.fourTuple);
  }
  // Header overhead per packet; 64-bit products, a 32-bit one wraps on busy links.
  auto& s = out.SessionState;
  // Uses the count left after subtraction, so only this interval's packets add headers: 10 packets
  // of 54 header bytes add 540.
  s.sendByte += uint64_t{s.sendCount} * s.headerLen;
  s.recvByte += uint64_t{s.recvCount} * s.headerLen;
  return {c.protocol, skip};
}

void SessionMerge::getTcpState(stateData& out, const TCPStateValue& f, const LastReading* last) {
  // Latency, jitter and the timeout are current values and pass through unchanged; only the two
  // counters below are running totals.
  out.TcpState = f;
  if (last) {
    out.TcpState.retransCount = minus(f.retransCount, last->tcp.retransCount);
    out.TcpState.lostCount = minus(f.lostCount, last->tcp.lostCount);
  }
}

RowKey SessionMerge::checkSessionEventMerge(const TCPStateValue& tcp, int sessionMerge, int eventType,
                                            CloseEventTable* table, const ProcessSessionKey& k,
                                            const SessionStateValue& cur) {
  RowKey none;
  std::memset(&none, 0, sizeof none);
  stateData d;
  std::memset(&d, 0, sizeof d);
  // Only TCP readings are running totals with a history; a UDP entry on the
  // same ends is a sum of its own.
  auto old = cur.protocol == MV_PROTO_TCP ? oldDataMap.find(k) : oldDataMap.end();
  // Points into oldDataMap, so the differences must be taken before the entry is erased or
  // overwritten below.
  const LastReading* last = old == oldDataMap.end() ? nullptr : &old->second;
  auto [protocol, skip] = getSessionState(d, eventType, k, cur, last);
  if (protocol == MV_PROTO_TCP) {
    getTcpState(d, tcp, last);
    // TCP readings are running totals: keep them for the next delta, except
    // after a close record, which ends the key's history.
    if (eventType == kEventClose) {
      if (last) oldDataMap.erase(old);
    } else if (last) {
      // Stores the raw reading, not d, whose counters are already differences with header bytes
      // added and would spoil the next subtraction.
      old->second = LastReading{cur, tcp};
    } else {
      oldDataMap.emplace(k, LastReading{cur, tcp});
    }
  } else if (protocol != MV_PROTO_UDP) {
    return none;
  }
  // Comes after getSessionState has consulted the mark, and lets a later session on the same ends
  // count from zero.
  if (protocol == MV_PROTO_TCP && eventType == kEventClose) preexisting.Erase(k.fourTuple);
  // The history is already saved, so a baseline is not lost: a first reading of 500 packets merges
  // nothing, and 520 next time merges 20.
  if (skip) return none;
  if (d.SessionState.sendCount == 0 && d.SessionState.recvCount == 0) return none;

  // Hashes the full key, before MergedKey clears a port, so that sessions sharing a row still
  // count as different ones.
  const uint64_t hash = getByteHash(std::span(reinterpret_cast<const uint8_t*>(&k), sizeof k));
  RowKey row = MakeRowKey(MergedKey(k, d.SessionState.direction, sessionMerge), d.SessionState);
  auto existing = mergeDataMap.find(row);
  if (existing != mergeDataMap.end() && existing->second.Hll) {
    // Merging a one-session estimator is offering its session: no estimator
    // of its own for a session that joins a row.
    MergeFuncSessionkey(d, std::nullopt, common::kTypeSession, row);
    // The row was already there, so the call above updated it in place and existing still refers
    // to it.
    existing->second.Hll->OfferLong(hash);
  } else {
    MergeFuncSessionkey(d, hll::RowEstimator::One(kHllLog2m, hash), common::kTypeSession, row);
  }
  // Holds the latest reading for the row, not a sum: a second session with the same row key
  // replaces the first.
  if (table) (*table)[row] = d;
  return row;
}

void SessionMerge::MergeFuncSessionkey(const stateData& d, std::optional<hll::RowEstimator> h, int32_t type,
                                       const RowKey& merged) {
  const SessionStateValue& s = d.SessionState;
  const TCPStateValue& t = d.TcpState;
  // One lookup serves both cases. The first reading sets the direction, protocol, header length
  // and type; later ones only add to the row and leave those fields alone.
  auto [it, fresh] = mergeDataMap.try_emplace(merged);
  if (!fresh) {
    MetricsData& r = it->second;
    r.SendCount += s.sendCount;
    r.RecvCount += s.recvCount;
    r.SendByte += s.sendByte;
    r.RecvByte += s.recvByte;
    takeNat(r, s);
    if (r.Protocol == MV_PROTO_TCP) {
      r.RetransCount += t.retransCount;
      r.LostCount += t.lostCount;
      common::AddLatencySample(r, t.latency, t.jitter);
      r.Rto = std::max(r.Rto, t.rto);
    }
    // A session-end row is no reading: the row it meets keeps its count.
    if (type != common::kTypeCloseEvent) r.RowCount += 1;
    if (h) {
      // Joining estimators counts a session present in both once, which adding two numbers could
      // not do.
      if (r.Hll)
        (void)r.Hll->AddAll(*h);
      else
        r.Hll = std::move(h);
    }
    return;
  }
  MetricsData& r = it->second;
  r.SendCount = s.sendCount;
  r.RecvCount = s.recvCount;
  r.SendByte = s.sendByte;
  r.RecvByte = s.recvByte;
  r.HeaderLen = s.headerLen;
  r.Ether = s.ether;
  r.Direction = s.direction;
  r.Protocol = s.protocol;
  r.Type = type;
  takeNat(r, s);
  if (s.protocol == MV_PROTO_TCP) {
    common::AddLatencySample(r, t.latency, t.jitter);
    r.RetransCount = t.retransCount;
    r.LostCount = t.lostCount;
    r.Rto = t.rto;
  }
  // A row begun by a session end starts at 0, so only real readings raise the count.
  r.RowCount = type == common::kTypeCloseEvent ? 0 : 1;
  r.Hll = std::move(h);
}

void SessionMerge::MergeFuncTagkey(int category, common::MergeKey key, MetricsData x) {
  // The views refer to this function's own key and x, which outlive the call. The command line
  // view stays valid because MergeTagRow changes nothing in x but its estimator.
  MergeTagRow(category, common::ViewOf(key), x, x.CmdLine);
}

void SessionMerge::MergeTagRow(int category, const common::MergeKeyView& key, MetricsData& x,
                               std::string_view cmdLine) {
  // category indexes an array of two tables, so it must be kCategoryTcp or kCategoryUdp.
  auto [it, fresh] = tagMergeDataMap[category].try_emplace(key);
  MetricsData* r = &it->second;
  std::optional<hll::RowEstimator> h = std::move(x.Hll);
  // A moved-from optional still counts as holding a value; without the reset, the copy below would
  // carry an emptied estimator along.
  x.Hll.reset();
  if (fresh) {
    *r = x;  // without its estimator, taken above
    r->Hll = std::move(h);
    r->CmdLine.assign(cmdLine);
    return;
  }
  // A session end can start a row but adds nothing to one that exists.
  if (x.Type == common::kTypeCloseEvent) return;
  r->SendCount += x.SendCount;
  r->RecvCount += x.RecvCount;
  r->SendByte += x.SendByte;
  r->RecvByte += x.RecvByte;
  if (r->Protocol == MV_PROTO_TCP) {
    r->RetransCount += x.RetransCount;
    r->LostCount += x.LostCount;
    common::MergeLatency(*r, x);
    // The minute's largest timeout, whichever row came first.
    r->Rto = std::max(r->Rto, x.Rto);
  }
  // The first command line that is not empty stays for the life of the row.
  if (r->CmdLine.empty()) r->CmdLine.assign(cmdLine);
  r->RowCount += x.RowCount;
  if (r->Hll) {
    if (h) (void)r->Hll->AddAll(*h);
  } else {
    r->Hll = std::move(h);
    // A row without an estimator takes the type along with the incoming one, so a row begun by a
    // session end becomes an ordinary one when a reading arrives.
    r->Type = x.Type;
  }
}

// The next reading of this key is then handled as a first one, with nothing to subtract.
void SessionMerge::Forget(const ProcessSessionKey& k) { oldDataMap.erase(k); }

}  // namespace morvia::bpf
