/*
 * Forwards collector events to their outputs: a pack becomes one flushed line of JSON, while the
 * live view gets connects, disconnects and packs with the current time.
 */
#include "tools/collector/sinks.h"

#include "lib/util/dateutil/server_time.h"

namespace morvia::collector {

void JsonLineSink::OnPack(const AgentInfo& agent, uint8_t frameCode, const DecodedPack& p) {
  Json line;
  line["received"] = dateutil::SystemNow();
  line["peer"] = agent.peer;
  line["oname"] = agent.oname;
  line["frame_code"] = frameCode;
  Json body = PackToJson(p);
  // Appended after the envelope keys, in body order; a body key with an envelope name would
  // overwrite that value.
  for (auto it = body.begin(); it != body.end(); ++it) line[it.key()] = std::move(it.value());
  const std::string text = JsonLine(line) + "\n";
  // The text is finished before locking, so the mutex covers just the write and flush and keeps
  // lines from mixing.
  std::lock_guard g(mu_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void ViewSink::OnConnect(const AgentInfo& a) {
  // One clock reading serves both calls, so the agent's state and the event carry the same time.
  const int64_t now = dateutil::SystemNow();
  view_.OnConnect(a, now);
  view_.AddEvent("agent " + a.oname + " connected from " + a.peer, now);
}

void ViewSink::OnDisconnect(const AgentInfo& a) {
  const int64_t now = dateutil::SystemNow();
  view_.OnDisconnect(a, now);
  view_.AddEvent("agent " + a.oname + " disconnected", now);
}

void ViewSink::OnPack(const AgentInfo& agent, uint8_t, const DecodedPack& p) {
  view_.OnPack(agent, p, dateutil::SystemNow());
}

}  // namespace morvia::collector
