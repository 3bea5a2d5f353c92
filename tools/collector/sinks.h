// The collector's outputs: JSON lines and the live view.
#pragma once

#include <cstdio>
#include <mutex>
#include <vector>

#include "tools/collector/collector_server.h"
#include "tools/collector/live_view.h"

namespace morvia::collector {

// One JSON object per pack and line, flushed at once so a reader can follow.
class JsonLineSink : public PackSink {
 public:
  explicit JsonLineSink(std::FILE* out) : out_(out) {}
  void OnPack(const AgentInfo& agent, uint8_t frameCode, const DecodedPack& p) override;

 private:
  std::mutex mu_;
  std::FILE* out_;
};

class ViewSink : public PackSink {
 public:
  explicit ViewSink(LiveView& view) : view_(view) {}
  void OnConnect(const AgentInfo& a) override;
  void OnDisconnect(const AgentInfo& a) override;
  void OnPack(const AgentInfo& agent, uint8_t frameCode, const DecodedPack& p) override;

 private:
  LiveView& view_;
};

// Hands every event to each of several sinks.
class FanOut : public PackSink {
 public:
  void Add(PackSink* s) { sinks_.push_back(s); }
  void OnConnect(const AgentInfo& a) override {
    for (auto* s : sinks_) s->OnConnect(a);
  }
  void OnDisconnect(const AgentInfo& a) override {
    for (auto* s : sinks_) s->OnDisconnect(a);
  }
  void OnPack(const AgentInfo& agent, uint8_t frameCode, const DecodedPack& p) override {
    for (auto* s : sinks_) s->OnPack(agent, frameCode, p);
  }

 private:
  std::vector<PackSink*> sinks_;
};

}  // namespace morvia::collector
