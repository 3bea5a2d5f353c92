#include "bpf/harvest.h"

#include <fmt/format.h>

#include <cstring>

#include "bpf/grace_period.h"
#include "bpf/map_reader.h"
#include "common/debug_message.h"
#include "lib/metrics/metrics.h"

namespace morvia::bpf {

HarvestMaps HarvestMaps::From(const BpfObjects& o) {
  return HarvestMaps{o.GetMap("sessionStateMap"),     o.GetMap("tcpStateMap"),
                     o.GetMap("closeStateMap"),       o.GetMap("udpSwitchIndex"),
                     o.GetMap("udpSessionStateMap0"), o.GetMap("udpSessionStateMap1"),
                     o.GetMap("mapClearCheck"),       o.GetMap("lossCount"),
                     o.GetMap("processRecordMap"),    SkipCountedPrograms(o)};
}

namespace {

void addUdp(SessionStateValue& sum, const SessionStateValue& v) {
  const SessionStateValue before = sum;
  sum = v;  // the latest reading's addresses and header length
  sum.sendCount += before.sendCount;
  sum.recvCount += before.recvCount;
  sum.sendByte += before.sendByte;
  sum.recvByte += before.recvByte;
}

}  // namespace

void Harvester::drainEnded(const HarvestMaps& maps, int sessionMerge, CloseEventTable& prev) {
  ProcessRecordsInUse records(tagger_, maps.processRecordMap);
  losses_.Poll(maps.lossCount);
  losses_.PollSkipped(maps.skipCounted);
  // Closed TCP sessions: their final figures; the close event also ends the
  // key's history (its last readings are forgotten). Read before the open
  // sessions, so a key reused within the interval counts each session once.
  auto closed = ReadMap<ProcessSessionKey, CloseStateValue>(maps.closeStateMap, true);
  if (maps.closeStateMap.valid() && closed.size() >= maps.closeStateMap.MaxEntries()) {
    ++fullDrains_;
    metrics::GetCounter("morvia_map_full_drains_total", {"closeStateMap"}).Inc();
  }
  for (const auto& [key, rec] : closed) {
    tagger_.LearnProcess(key.pid);
    const RowKey row =
        merge_.checkSessionEventMerge(rec.tcpState, sessionMerge, kEventClose, &next_, key, rec.sessionState);
    prev.erase(row);
    // A record that holds several sessions of one key is that many samples.
    if (rec.folded > 0) {
      auto it = merge_.mergeDataMap.find(row);
      if (it != merge_.mergeDataMap.end()) it->second.RowCount += rec.folded;
    }
  }

  // UDP: switch the kernel to the other map first, then drain the idle one
  // once the probes that read the index before the switch are done adding
  // to it (a run preempted there, on a preemptible kernel, may add
  // milliseconds later; an addition after its entry was read was lost).
  if (!maps.udpSwitchIndex.valid()) return;
  const uint8_t zero = 0;
  auto idx = maps.udpSwitchIndex.Lookup<uint8_t>(zero);
  if (!idx) return;
  const uint8_t i = *idx == 0 ? 0 : 1;
  (void)maps.udpSwitchIndex.Update(zero, static_cast<uint8_t>(1 - i));
  (void)WaitForProbesInFlight();
  const Map& idle = i == 0 ? maps.udpSessionStateMap0 : maps.udpSessionStateMap1;
  auto flows = ReadMap<ProcessSessionKey, SessionStateValue>(idle, true);
  if (idle.valid() && flows.size() >= idle.MaxEntries()) {
    ++fullDrains_;
    metrics::GetCounter("morvia_map_full_drains_total", {"udpSessionStateMap"}).Inc();
  }
  for (const auto& [key, value] : flows) {
    tagger_.LearnProcess(key.pid);
    auto [it, fresh] = udpPending_.try_emplace(key, value);
    if (!fresh) addUdp(it->second, value);
  }
}

CloseEventTable Harvester::intervalProcess(int64_t /*pcode*/, const HarvestMaps& maps, int sessionMerge,
                                           int natOption, CloseEventTable prev) {
  const auto zeroTcp = Zeroed<TCPStateValue>();

  drainEnded(maps, sessionMerge, prev);
  ProcessRecordsInUse records(tagger_, maps.processRecordMap);
  for (const auto& [key, value] : udpPending_)
    prev.erase(merge_.checkSessionEventMerge(zeroTcp, sessionMerge, kEventClose, &next_, key, value));
  udpPending_.clear();

  // Open TCP sessions: read in place, the kernel owns them. Their TCP figures
  // are read in one pass too, rather than looked up key by key.
  const FlatLookup figures(ReadMap<ProcessSessionKey, TCPStateValue>(maps.tcpStateMap, false));
  for (const auto& [key, value] :
       ReadMap<ProcessSessionKey, SessionStateValue>(maps.sessionStateMap, false)) {
    const TCPStateValue* tcp = figures.Find(key);
    prev.erase(
        merge_.checkSessionEventMerge(tcp ? *tcp : zeroTcp, sessionMerge, kEventOpen, nullptr, key, value));
  }

  // Session-end rows: last interval's closes and UDP exchanges that stayed quiet.
  for (auto& [key, d] : prev) {
    SessionStateValue& s = d.SessionState;
    s.sendCount = s.recvCount = 0;
    s.sendByte = s.recvByte = 0;
    s.headerLen = 0;
    std::memset(&d.TcpState, 0, sizeof d.TcpState);
    merge_.MergeFuncSessionkey(d, std::nullopt, common::kTypeCloseEvent, key);
  }
  prev.clear();

  tagger_.BeginPass();
  // Rows are handed over, not copied: the table is emptied right after.
  for (auto& [key, row] : merge_.mergeDataMap) {
    try {
      if (auto st = tagger_.sessionCheck(key.session, std::move(row), natOption); !st)
        log_.Debug(fmt::format("sessionCheck : {}", key.session.pid), st.error().message);
    } catch (const std::exception& e) {
      // One row's fault ends only that row.
      log_.Debug(fmt::format("sessionCheck : {}", key.session.pid), e.what());
    }
  }
  merge_.mergeDataMap.clear();
  tagger_.EndPass();

  if (trace_) {
    trace_->Iterator();
    trace_->Reload();
  }
  return std::exchange(next_, {});
}

void Harvester::mapOverCheck(const HarvestMaps& maps) {
  struct Mark {
    uint8_t number;
    int code;
    const char* id;
    const char* text;
    const char* map;
  };
  static const Mark kMarks[] = {
      {SESSION_INFO_MAP, 2, "SessionInfoOver", "session info map clear check", "sessionInfoMap"},
      {SESSION_STATE_MAP, 3, "SessionStateOver", "session state map clear check", "sessionStateMap"},
      {TCP_STATE_MAP, 4, "TcpStateOver", "Tcp state map clear check", "tcpStateMap"},
      // Ended sessions lost between two drains; no debug message of their own.
      {CLOSE_STATE_MAP, 0, "CloseStateOver", "close state map full, ended sessions lost", "closeStateMap"},
      {UDP_STATE_MAP, 0, "UdpStateOver", "udp state map full, flows lost", "udpSessionStateMap"},
  };
  if (!maps.mapClearCheck.valid()) return;
  for (const Mark& m : kMarks) {
    auto v = maps.mapClearCheck.Lookup<uint8_t>(m.number);
    if (!v) continue;
    (void)maps.mapClearCheck.Delete(m.number);
    if (*v != 1) continue;
    if (m.code != 0) (void)common::DebugMessage(m.code);
    log_.Println(m.id, m.text);
    metrics::GetCounter("morvia_map_full_total", {m.map}).Inc();
  }
}

}  // namespace morvia::bpf
