// A readable view of what the agents report: per agent the sessions of its
// latest minute report and the traces of the last minute.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/collector/pack_json.h"

namespace morvia::collector {

// s with every control character (C0, DEL, C1 in UTF-8) written as an
// escape, so text from agents cannot steer a terminal.
std::string Printable(std::string_view s);

struct AgentInfo {
  std::string oname;
  int32_t oid = 0;
  int64_t pcode = 0;
  std::string peer;
};

class LiveView {
 public:
  explicit LiveView(size_t maxRows = 30) : maxRows_(maxRows) {}

  void OnConnect(const AgentInfo& agent, int64_t nowMs);
  void OnDisconnect(const AgentInfo& agent, int64_t nowMs);
  void OnPack(const AgentInfo& agent, const DecodedPack& p, int64_t nowMs);
  // A line for the list of recent events at the foot of the view.
  void AddEvent(const std::string& line, int64_t nowMs);

  // The whole screen as text, without terminal control codes.
  std::string Render(int64_t nowMs) const;

 private:
  struct SessionRow {
    std::string protocol, direction, process, local, foreign, type;
    int64_t sendPackets = 0, recvPackets = 0, sendBytes = 0, recvBytes = 0, retrans = 0;
    double latency = -1, jitter = -1;  // ms; -1 when the row has none (UDP)
  };
  struct TraceRow {
    std::string local, foreign, oname;
    int64_t index = 0;
    std::vector<std::string> hops;  // "ttl addr latency"
    int64_t receivedMs = 0;
  };
  struct Agent {
    AgentInfo info;
    bool connected = false;
    int64_t lastSeenMs = 0, lastPingMs = 0, reportTimeMs = 0;
    uint64_t packs = 0;
    std::vector<SessionRow> sessions;
  };

  // Drops agents that left more than a while ago; mu_ held.
  void prune(int64_t nowMs);
  void takeSessions(Agent& a, const DecodedPack& p);
  void takeTrace(const AgentInfo& agent, const DecodedPack& p, int64_t nowMs);

  const size_t maxRows_;
  mutable std::mutex mu_;
  std::map<int32_t, Agent> agents_;
  std::map<std::string, TraceRow> traces_;
  std::vector<std::string> events_;
};

}  // namespace morvia::collector
