// The worker role: boots the monitoring, keeps a keepalive stream to the
// supervisor going and ends itself when the supervisor goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/logger/logger.h"
#include "lib/util/fd/unique_fd.h"

namespace morvia::agent {

struct WorkerHooks {
  std::function<void(std::shared_ptr<logger::Logger>)> boot;  // starts the monitoring; returns when started
  std::function<bool(logger::Logger&)> isOK;                  // the health verdict of each frame
};

struct KeepAliveTiming {
  std::chrono::milliseconds frameEvery{60000};
  std::chrono::milliseconds writeTimeout{30000};
  std::chrono::milliseconds dialRetry{3000};
  std::chrono::milliseconds reconnectPause{10000};
  std::chrono::milliseconds socketMissingPause{3000};
};

class KeepAliveSender {
 public:
  KeepAliveSender(logger::Logger& log, std::function<bool(logger::Logger&)> isOK, std::string socketPath,
                  KeepAliveTiming timing = {})
      : log_(log), isOK_(std::move(isOK)), path_(std::move(socketPath)), t_(timing) {}

  // Endless: find the socket, dial, stream frames, reconnect.
  void keepAliveSender();
  // One frame per interval until a write fails.
  void sendKeepAliveMessage(fd::UniqueFd& conn);

 private:
  logger::Logger& log_;
  std::function<bool(logger::Logger&)> isOK_;
  const std::string path_;
  const KeepAliveTiming t_;
};

// Ends the process with status 0 as soon as the parent process changes.
void exitOnStdinClose(logger::Logger& log);

// The whole worker process; returns the exit status.
int RunWorker(const WorkerHooks& hooks);

}  // namespace morvia::agent
