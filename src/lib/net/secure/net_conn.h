// One TCP connection with absolute read and write deadlines. Shutdown wakes
// a task blocked on it; the descriptor itself is closed only when the last
// owner lets go, so no task ever touches a reused descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "lib/io/bytes.h"
#include "lib/io/connection.h"
#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"

namespace morvia::secure {

class TlsContext;

class NetConn : public io::Connection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NetConn(fd::UniqueFd fd);
  ~NetConn() override;

  // Connects to "host:port" ("[v6]:port" for IPv6 literals), trying each
  // resolved address until one answers within the timeout.
  static result::Result<std::unique_ptr<NetConn>> Dial(const std::string& address,
                                                       std::chrono::milliseconds timeout);

  void SetReadDeadline(Clock::time_point t) { readDeadline_.store(t.time_since_epoch().count()); }
  void SetWriteDeadline(Clock::time_point t) { writeDeadline_.store(t.time_since_epoch().count()); }
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Up to n bytes, waiting until the read deadline; 0 with *err on end of
  // stream, failure or "i/o timeout".
  size_t Read(uint8_t* dst, size_t n, std::string* err) override;
  // All bytes, or an error once the write deadline passes.
  result::Status WriteAll(io::ByteView bytes);
  // Ends both directions; blocked reads and writes return at once.
  void Shutdown();

  // Runs the TLS handshake (as the context's side) before the read deadline;
  // afterwards every read and write goes through TLS. A client checks the
  // server's certificate against serverName (a host name or an address).
  result::Status StartTls(std::shared_ptr<const TlsContext> ctx, const std::string& serverName);
  bool IsTls() const { return tls_ != nullptr; }

  // "ip:port" of each end ("[ip]:port" for IPv6); empty when unknown.
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  int Fd() const { return fd_.Get(); }

 private:
  // Milliseconds until the deadline, at least 0; -1 when no deadline is set.
  int waitMs(const std::atomic<Clock::rep>& deadline) const;

  // Waits for the socket to become ready for events, until the deadline;
  // false with *err when it passed or failed.
  bool await(short events, const std::atomic<Clock::rep>& deadline, std::string* err) const;
  size_t readTls(uint8_t* dst, size_t n, std::string* err);
  result::Status writeTls(io::ByteView bytes);

  struct Tls;
  fd::UniqueFd fd_;
  std::unique_ptr<Tls> tls_;
  std::mutex tlsMu_;  // one OpenSSL call at a time; never held while waiting
  std::atomic<Clock::rep> readDeadline_{0};
  std::atomic<Clock::rep> writeDeadline_{0};
  std::atomic<bool> shut_{false};
};

// Splits "host:port" and "[v6]:port"; the host without brackets.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port);

// The host part of an address as LocalAddr gives it.
std::string HostOf(const std::string& address);

}  // namespace morvia::secure
