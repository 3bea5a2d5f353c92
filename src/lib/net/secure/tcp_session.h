// The one connection to a collector: connect with server rotation and key
// exchange, frame writes through a buffered writer, frame reads, close, and
// the keeper task that reconnects.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lib/io/bytes.h"
#include "lib/io/connection.h"
#include "lib/io/data_input_x.h"
#include "lib/net/secure/buffered_writer.h"
#include "lib/net/secure/frame.h"
#include "lib/net/secure/net_conn.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/security_session.h"
#include "lib/net/secure/session_config.h"
#include "lib/net/secure/stop_flag.h"
#include "lib/util/queue/request_queue.h"

namespace morvia::secure {

// Reads the socket in large pieces for the frame reader.
class ReadBuffer : public io::Connection {
 public:
  explicit ReadBuffer(NetConn& conn) : conn_(conn), buf_(64 * 1024) {}
  size_t Read(uint8_t* dst, size_t n, std::string* err) override;

 private:
  NetConn& conn_;
  io::Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// An open connection with everything set up for it at connect: the keys it
// was opened with, its writer and its reader.
struct Link {
  explicit Link(std::unique_ptr<NetConn> c) : conn(std::move(c)), reader(*conn), in(reader) {}

  std::unique_ptr<NetConn> conn;
  ReadBuffer reader;
  io::DataInputX in;  // used by the keeper during the key exchange, then only by the receiver
  std::shared_ptr<const SessionKeys> keys;
  std::unique_ptr<BufferedWriter> wr;
  std::mutex writeMu;  // one frame at a time into wr, and flushes
  std::string remote;
};

class TcpSession {
 public:
  // Resends the retry list on a new link before it is published.
  using FailoverFn = std::function<bool(const std::shared_ptr<Link>&)>;

  TcpSession(const TcpSessionConfig& conf, SecurityMaster& master, SecuritySession& session,
             const StopFlag& stop);

  void SetFailover(FailoverFn fn) { failover_ = std::move(fn); }

  // One connect attempt to the next server; true when connected.
  bool Open();
  // Connects, waits while connected, reconnects; returns once stopped.
  void RunKeeper();

  // Writes one frame on the current connection; false when it did not go out.
  bool Send(uint8_t code, io::ByteView payload, bool flush);
  bool Send(const std::shared_ptr<Link>& link, uint8_t code, io::ByteView payload, bool flush);
  // Appends one frame to the link's writer; for the resend on a link not yet published.
  result::Status Write(Link& link, uint8_t code, io::ByteView payload);
  result::Status Flush(Link& link);

  // Reads one frame; the empty frame when closed, on failure (which closes)
  // and for frames addressed to another project or object.
  TcpReturn Read();
  TcpReturn Read(const std::shared_ptr<Link>& link);

  // Closes the current connection, if any.
  void Close();
  bool IsConnected() const { return Current() != nullptr; }
  std::shared_ptr<Link> Current() const;
  // Waits in 1-second steps until connected; false when stopped first.
  bool WaitForConnection() const;
  // Wakes tasks blocked on a connection or a connect; the stop flag must be set.
  void Interrupt();

  int64_t LastConnectedTime() const { return lastConnectedTime_.load(); }
  // Index of the server last tried.
  int Dest() const { return dest_.load(); }

  // Packs written since the last successful flush, for the resend after a reconnect.
  queue::RequestQueue<TcpSend> RetryQueue{256};

 private:
  io::Bytes keyReset();
  io::Bytes readKeyReset(io::DataInputX& in);
  void closeLink(const std::shared_ptr<Link>& link);
  bool connectTo(const std::string& server);

  const TcpSessionConfig& conf_;
  SecurityMaster& master_;
  SecuritySession& session_;
  const StopFlag& stop_;
  FailoverFn failover_;

  std::mutex connectMu_;  // the whole connect
  mutable std::mutex linkMu_;
  mutable std::condition_variable linkCv_;
  std::shared_ptr<Link> client_;
  std::shared_ptr<Link> pending_;  // a connect in progress, so a stop can break it
  std::shared_ptr<const TlsContext> tls_;  // made at the first connect with TLS on
  std::atomic<int> dest_{0};
  std::atomic<int64_t> lastConnectedTime_{0};
};

}  // namespace morvia::secure
