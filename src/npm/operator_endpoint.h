// What an operator asks the worker over HTTP: /metrics (the agent's own
// metrics), /healthz (alive, scheduler ticking) and /readyz (probes attached,
// collector session established).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/logger/logger.h"
#include "lib/net/httpd/responder.h"
#include "npm/health.h"

namespace morvia::npm {

struct HealthLimits {
  // A running scheduler that finished no tick for this long is stalled; the
  // supervisor's health verdict uses the same limit.
  std::chrono::milliseconds tickStale{kSchedulerStallMs};
};

httpd::Response Healthz(const HealthLimits& limits);
httpd::Response Readyz();
httpd::Handler OperatorHandler(HealthLimits limits = {});

// The endpoint on its address, for as long as the handle lives. An address
// still in use is tried again every second: a worker started after a crash
// comes up while the old one's exit (its probes detaching, seconds to
// minutes) still holds the port. Any other failure leaves it off. Both are
// logged.
class OperatorEndpoint {
 public:
  OperatorEndpoint(std::string address, logger::Logger& log, HealthLimits limits = {},
                   std::chrono::milliseconds retryEvery = std::chrono::seconds(1));
  OperatorEndpoint(const OperatorEndpoint&) = delete;
  OperatorEndpoint& operator=(const OperatorEndpoint&) = delete;

  // The bound address, empty while it is not serving.
  std::string Address() const;

 private:
  bool tryStart(bool first);

  const std::string address_;
  logger::Logger& log_;
  const HealthLimits limits_;
  mutable std::mutex mu_;
  std::unique_ptr<httpd::Responder> responder_;
  // Last: stopped and joined first when the endpoint goes.
  std::jthread retry_;
};

std::unique_ptr<OperatorEndpoint> StartOperatorEndpoint(const std::string& address, logger::Logger& log,
                                                        HealthLimits limits = {});

// Run mode names for the build information.
std::string RunModeName(int mode);
void SetBuildInfo(const std::string& version, const std::string& commit, const std::string& kernel,
                  const std::string& mode);

}  // namespace morvia::npm
