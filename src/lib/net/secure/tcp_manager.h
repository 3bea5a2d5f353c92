// Everything of one secure session: settings, identity, keys, connection,
// send queues, receive queue and their tasks. The agent uses one per process
// (net.h); tests build their own.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/lang/pack/pack.h"
#include "lib/net/secure/receiver.h"
#include "lib/net/secure/recv_queue.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/security_session.h"
#include "lib/net/secure/sender.h"
#include "lib/net/secure/session_config.h"
#include "lib/net/secure/stop_flag.h"
#include "lib/net/secure/tcp_session.h"
#include "lib/util/result/result.h"

namespace morvia::secure {

inline constexpr size_t RECV_BUFFER_SIZE = 100;

class TcpManager {
 public:
  explicit TcpManager(const std::vector<TcpSessionOption>& options = {});
  ~TcpManager();
  TcpManager(const TcpManager&) = delete;
  TcpManager& operator=(const TcpManager&) = delete;

  // Applies the options, applies the access key, starts the senders, the
  // receiver and the keeper, and waits until the first connection is up.
  // Fails only when stopped first.
  result::Status StartNet(const std::vector<TcpSessionOption>& options = {});
  // Ends every task and closes the connection; queued packs are dropped.
  void Stop();

  // Queue a pack on send queue 1 / 2; false when the queue was full.
  bool Send(uint8_t flag, std::shared_ptr<pack::Pack> p, bool flush);
  bool SendProfile(uint8_t flag, std::shared_ptr<pack::Pack> p, bool flush);
  RecvQueue& RecvBuffer() { return recv_; }

  // Changes the settings; only before StartNet.
  void Configure(const std::vector<TcpSessionOption>& options);
  const TcpSessionConfig& Config() const { return conf_; }
  SecurityMaster& GetSecurityMaster() { return master_; }
  SecuritySession& GetSecuritySession() { return session_; }
  // The connection; its keeper starts with the first call.
  TcpSession& GetTcpSession();
  SendQueue& Queue() { return queue_; }

  void InitSender();
  void InitReceiver();

 private:
  // The send queues' bounds from the configuration.
  void applyQueueLimits();

  std::mutex initMu_;
  TcpSessionConfig conf_;
  StopFlag stop_;
  SecurityMaster master_;
  SecuritySession session_;
  SendQueue queue_;
  RecvQueue recv_{RECV_BUFFER_SIZE};
  TcpSession tcp_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Receiver> receiver_;
  std::thread keeper_;
};

}  // namespace morvia::secure
