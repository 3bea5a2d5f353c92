// The supervisor role: starts the worker, listens for its keepalive frames on
// a unix socket and kills and restarts a worker that reports a problem or
// falls silent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

#include "agent/verdict_handover.h"
#include "agent/worker_lifeline.h"
#include "lib/logger/logger.h"
#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"

namespace morvia::agent {

inline constexpr const char* kKeepAliveSocket = "/var/run/morvia_vozi.sock";
// Held by the running supervisor, so a second one on the machine refuses to
// start instead of taking over the keepalive socket.
inline constexpr const char* kSupervisorLock = "/var/run/morvia_vozi.lock";

struct SupervisorOptions {
  std::string socketPath = kKeepAliveSocket;
  std::string workerCommand;  // the path the supervisor was invoked by
  std::chrono::milliseconds verdictTimeout{180000};
  std::chrono::milliseconds retryPause{3000};
  int maxAcceptErrors = 10;
  std::chrono::milliseconds killGrace{30000};  // time a killed worker gets for its stack dump
  // Pause before each restart: doubles from the first to the longest, and
  // starts again from the first after a worker that ran a healthy period.
  std::chrono::milliseconds restartFirst{1000};
  std::chrono::milliseconds restartLongest{60000};
  std::chrono::milliseconds healthyRun{60000};
};

// The pause before the next worker start.
class RestartDelay {
 public:
  RestartDelay(std::chrono::milliseconds first, std::chrono::milliseconds longest, std::chrono::milliseconds healthy)
      : first_(first), longest_(longest), healthy_(healthy), next_(first) {}
  // The pause after a worker that ran for `ran`; the one after grows.
  std::chrono::milliseconds After(std::chrono::milliseconds ran);

 private:
  std::chrono::milliseconds first_, longest_, healthy_, next_;
};

// Takes the instance lock at path for the life of the process (the
// descriptor is not inherited by workers). An error when another process
// holds it.
result::Result<fd::UniqueFd> LockInstance(const std::string& path);

class Supervisor {
 public:
  Supervisor(logger::Logger& log, SupervisorOptions options) : log_(log), opt_(std::move(options)) {}

  // Starts the listener, and one second later the supervise loop; returns at once.
  void Start();

  // Owns the listening socket; accepts and serves one connection at a time.
  void monitorChildHealth();
  // Reads frames from one connection and hands out verdicts until it fails.
  void keepAlive(fd::UniqueFd conn);
  // Start, watch, kill and restart loop; a worker's end is noticed the
  // moment it begins. Returns only when a start fails.
  void superviseRun();
  // lifelineFd: handed to the worker at kLifelineFd (none when negative).
  result::Result<pid_t> startWorker(const std::string& command, int lifelineFd = -1);

 private:
  bool peerIsOurWorker(int fd);
  struct WorkerEnd;
  // Waits up to `timeout` for a verdict or the worker's end; returns why the
  // worker is to be replaced.
  const char* watchWorker(WorkerEnd& end);
  // SIGABRT, so the worker dumps its stacks, then waits for its end to
  // begin (SIGKILL after the grace).
  void stopWorker(pid_t pid, WorkerEnd& end);
  void logWaitStatus(int status);

  logger::Logger& log_;
  const SupervisorOptions opt_;
  VerdictHandover verdicts_;
  std::atomic<pid_t> worker_{-1};
};

// The whole supervisor process: signals, logger, tasks; ends with status 0
// on SIGINT or SIGTERM without signalling the worker.
int RunSupervisor(const std::string& self);

}  // namespace morvia::agent
