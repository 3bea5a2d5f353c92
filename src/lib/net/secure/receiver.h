// The receiver task: reads frames, applies time syncs and queues every other
// pack for the consumers.
#pragma once

#include <thread>

#include "lib/net/secure/recv_queue.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/session_config.h"
#include "lib/net/secure/stop_flag.h"
#include "lib/net/secure/tcp_session.h"

namespace morvia::secure {

// Time-sync replies whose echoed agent time is this old or older are ignored.
inline constexpr int64_t TIME_SYNC_MAX_AGE_MS = 500;

class Receiver {
 public:
  Receiver(const TcpSessionConfig& conf, TcpSession& tcp, SecurityMaster& master, RecvQueue& recv,
           const StopFlag& stop);
  ~Receiver() { Join(); }

  void Start();
  // Waits for the task to end; the stop flag must be set and the queue closed.
  void Join();

  // Applies a time-sync reply: the agent's time it echoes and the server's
  // time. True when the clock offset moved.
  static bool ApplyTimeSync(io::ByteView payload, int64_t now);

 private:
  void run();
  void pass();

  const TcpSessionConfig& conf_;
  TcpSession& tcp_;
  SecurityMaster& master_;
  RecvQueue& recv_;
  const StopFlag& stop_;
  std::thread task_;
};

}  // namespace morvia::secure
