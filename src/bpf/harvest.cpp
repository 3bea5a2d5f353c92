#include "bpf/harvest.h"

#include <fmt/format.h>

#include <cstring>

#include "bpf/map_reader.h"
#include "common/debug_message.h"

namespace morvia::bpf {

HarvestMaps HarvestMaps::From(const BpfObjects& o) {
  return HarvestMaps{o.GetMap("sessionStateMap"),     o.GetMap("tcpStateMap"),
                     o.GetMap("closeStateMap"),       o.GetMap("udpSwitchIndex"),
                     o.GetMap("udpSessionStateMap0"), o.GetMap("udpSessionStateMap1"),
                     o.GetMap("mapClearCheck")};
}

CloseEventTable Harvester::intervalProcess(int64_t /*pcode*/, const HarvestMaps& maps, int sessionMerge,
                                           int natOption, CloseEventTable prev) {
  CloseEventTable next;
  const auto zeroTcp = Zeroed<TCPStateValue>();

  // Open TCP sessions: read in place, the kernel owns them. Their TCP figures
  // are read in one pass too, rather than looked up key by key.
  SessionKeyMap<TCPStateValue> figures;
  {
    auto all = ReadMap<ProcessSessionKey, TCPStateValue>(maps.tcpStateMap, false);
    figures.reserve(all.size());
    for (const auto& [key, value] : all) figures.emplace(key, value);
  }
  for (const auto& [key, value] :
       ReadMap<ProcessSessionKey, SessionStateValue>(maps.sessionStateMap, false)) {
    auto tcp = figures.find(key);
    prev.erase(merge_.checkSessionEventMerge(tcp == figures.end() ? zeroTcp : tcp->second, sessionMerge,
                                             kEventOpen, nullptr, key, value));
  }

  // Closed TCP sessions: their final figures; the close event also ends the
  // key's history (its last readings are forgotten).
  for (const auto& [key, rec] : ReadMap<ProcessSessionKey, CloseStateValue>(maps.closeStateMap, true))
    prev.erase(
        merge_.checkSessionEventMerge(rec.tcpState, sessionMerge, kEventClose, &next, key, rec.sessionState));

  // UDP: switch the kernel to the other map first, then drain the idle one.
  if (maps.udpSwitchIndex.valid()) {
    const uint8_t zero = 0;
    if (auto idx = maps.udpSwitchIndex.Lookup<uint8_t>(zero)) {
      const uint8_t i = *idx == 0 ? 0 : 1;
      (void)maps.udpSwitchIndex.Update(zero, static_cast<uint8_t>(1 - i));
      const Map& idle = i == 0 ? maps.udpSessionStateMap0 : maps.udpSessionStateMap1;
      for (const auto& [key, value] : ReadMap<ProcessSessionKey, SessionStateValue>(idle, true))
        prev.erase(merge_.checkSessionEventMerge(zeroTcp, sessionMerge, kEventClose, &next, key, value));
    }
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
      if (auto st = tagger_.sessionCheck(key, std::move(row), natOption); !st)
        log_.Debug(fmt::format("sessionCheck : {}", key.pid), st.error().message);
    } catch (const std::exception& e) {
      // One row's fault ends only that row.
      log_.Debug(fmt::format("sessionCheck : {}", key.pid), e.what());
    }
  }
  merge_.mergeDataMap.clear();

  if (trace_) {
    trace_->Iterator();
    trace_->Reload();
  }
  return next;
}

void Harvester::mapOverCheck(const HarvestMaps& maps) {
  struct Mark {
    uint8_t number;
    int code;
    const char* id;
    const char* text;
  };
  static const Mark kMarks[] = {
      {SESSION_INFO_MAP, 2, "SessionInfoOver", "session info map clear check"},
      {SESSION_STATE_MAP, 3, "SessionStateOver", "session state map clear check"},
      {TCP_STATE_MAP, 4, "TcpStateOver", "Tcp state map clear check"},
  };
  if (!maps.mapClearCheck.valid()) return;
  for (const Mark& m : kMarks) {
    auto v = maps.mapClearCheck.Lookup<uint8_t>(m.number);
    if (!v) continue;
    (void)maps.mapClearCheck.Delete(m.number);
    if (*v != 1) continue;
    (void)common::DebugMessage(m.code);
    log_.Println(m.id, m.text);
  }
}

}  // namespace morvia::bpf
