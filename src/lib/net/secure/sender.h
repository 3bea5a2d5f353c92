// The sender tasks: take queued packs (queue 1 first), send the periodic time
// sync, frame and protect each pack, report oversized ones; and the resend of
// the retry list after a reconnect.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/net/secure/frame.h"
#include "lib/net/secure/session_config.h"
#include "lib/net/secure/stop_flag.h"
#include "lib/net/secure/tcp_session.h"
#include "lib/util/queue/request_double_queue.h"

namespace morvia::secure {

using SendQueue = queue::RequestDoubleQueue<TcpSend>;

class Sender {
 public:
  Sender(const TcpSessionConfig& conf, TcpSession& tcp, SendQueue& queue, const StopFlag& stop);
  ~Sender() { Join(); }

  // Starts QueueTcpSenderThreadCount tasks.
  void Start();
  // Wakes the tasks (the stop flag must be set) and waits for them to end.
  void Join();

  // Resends the retry list on a new link; true when all of it went out.
  bool SendFailover(const std::shared_ptr<Link>& link);

 private:
  struct TaskState {
    int64_t lastTimeSync = 0;
    size_t lastPayloadSize = 0;
  };
  void run();
  void pass(TaskState& state);
  void sendOverflow(const char* logId);

  const TcpSessionConfig& conf_;
  TcpSession& tcp_;
  SendQueue& queue_;
  const StopFlag& stop_;
  std::mutex passMu_;  // one pass at a time, so frames leave in the order taken
  std::vector<std::thread> tasks_;
};

}  // namespace morvia::secure
