// The supervisor role: starts the worker, listens for its keepalive frames on
// a unix socket and kills and restarts a worker that reports a problem or
// falls silent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

#include "agent/verdict_handover.h"
#include "lib/logger/logger.h"
#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"

namespace morvia::agent {

inline constexpr const char* kKeepAliveSocket = "/var/run/morvia_vozi.sock";

struct SupervisorOptions {
  std::string socketPath = kKeepAliveSocket;
  std::string workerCommand;  // the path the supervisor was invoked by
  std::chrono::milliseconds verdictTimeout{180000};
  std::chrono::milliseconds retryPause{3000};
  int maxAcceptErrors = 10;
  std::chrono::milliseconds killGrace{30000};  // time a killed worker gets for its stack dump
};

class Supervisor {
 public:
  Supervisor(logger::Logger& log, SupervisorOptions options) : log_(log), opt_(std::move(options)) {}

  // Starts the listener, and one second later the supervise loop; returns at once.
  void Start();

  // Owns the listening socket; accepts and serves one connection at a time.
  void monitorChildHealth();
  // Reads frames from one connection and hands out verdicts until it fails.
  void keepAlive(fd::UniqueFd conn);
  // Start, watch, kill and restart loop; returns only when a start fails.
  void superviseRun();
  result::Result<pid_t> startWorker(const std::string& command);

 private:
  bool peerIsOurWorker(int fd);
  // SIGABRT, so the worker dumps its stacks, then waits for its end.
  pid_t stopWorker(pid_t pid, int& status);

  logger::Logger& log_;
  const SupervisorOptions opt_;
  VerdictHandover verdicts_;
  std::atomic<pid_t> worker_{-1};
};

// The whole supervisor process: signals, logger, tasks; ends with status 0
// on SIGINT or SIGTERM without signalling the worker.
int RunSupervisor(const std::string& self);

}  // namespace morvia::agent
