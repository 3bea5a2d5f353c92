// The real collector, in process on loopback, with the process-wide secure
// session of the agent connected to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger/logger.h"
#include "support/eventually.h"
#include "tools/collector/collector_server.h"

namespace morvia::testsupport {

inline constexpr int64_t kPcode = 31337;

// A logger that keeps every line.
class CaptureLogger : public logger::Logger {
 public:
  void SetLevel(int) override {}
  std::vector<std::string> Lines() const;
  size_t Count(const std::string& needle) const;
  bool Has(const std::string& needle) const { return Count(needle) > 0; }

 protected:
  bool Accept(logger::EntryKind, std::string_view) override { return true; }
  void Write(logger::EntryKind, std::string_view id, std::string_view text) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Received {
  uint8_t frameCode = 0;
  collector::DecodedPack pack;
};

class LocalCollector : public collector::PackSink {
 public:
  LocalCollector();
  ~LocalCollector() override;

  // Starts the agent's process-wide session (fresh after secure::ResetNet)
  // against this collector and waits until it has its project code and
  // object id.
  void ConnectAgent();
  std::string AccessKey() const { return accessKey_; }
  std::string Address() const;

  void OnPack(const collector::AgentInfo& agent, uint8_t frameCode, const collector::DecodedPack& p) override;
  std::vector<Received> Packs() const;
  // Packs of a class name ("TagCountPack", "LogSinkPack", ...) and category.
  std::vector<Received> PacksOf(const std::string& name, const std::string& category) const;
  // Waits for at least n such packs.
  std::vector<Received> WaitFor(const std::string& name, const std::string& category, size_t n = 1,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void Clear();

 private:
  std::string accessKey_;
  std::unique_ptr<collector::CollectorServer> server_;
  std::thread serve_;
  mutable std::mutex mu_;
  std::vector<Received> packs_;
};

// The category of a received TagCountPack or LogSinkPack, else "".
std::string CategoryOf(const collector::DecodedPack& p);

}  // namespace morvia::testsupport
