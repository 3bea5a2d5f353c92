// What an operator asks the worker over HTTP: /metrics (the agent's own
// metrics), /healthz (alive, scheduler ticking) and /readyz (probes attached,
// collector session established).
#pragma once

#include <chrono>
#include <memory>
#include <string>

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

// Starts the endpoint on address (logged; a failure leaves it off). The
// responder lives as long as the returned handle.
std::unique_ptr<httpd::Responder> StartOperatorEndpoint(const std::string& address, logger::Logger& log,
                                                        HealthLimits limits = {});

// Run mode names for the build information.
std::string RunModeName(int mode);
void SetBuildInfo(const std::string& version, const std::string& commit, const std::string& kernel,
                  const std::string& mode);

}  // namespace morvia::npm
