/*
 * Drives one TCP socket, plain or under TLS, and does its waiting in poll. Dial connects, StartTls
 * may then put an OpenSSL session on the socket, and Read and WriteAll pick their path by whether
 * tls_ is set. Both paths try the transfer first and wait only when the socket cannot proceed, up
 * to the deadline of their direction. Every round checks shut_, so Shutdown ends a blocked task.
 * tls_ is tested without a lock, so StartTls has to finish before other tasks share the
 * connection.
 */
#include "lib/net/secure/net_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>

#include "lib/metrics/metrics.h"
#include "lib/net/secure/tls.h"

namespace morvia::secure {

using result::Error;
using result::Result;
using result::Status;

namespace {

std::string addrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

// Waits for a non-blocking connect to finish.
Status finishConnect(int fd, int timeoutMs) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::FromErrno("poll");
  if (r == 0) return Error{"i/o timeout", ETIMEDOUT};
  // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for success and
  // otherwise the errno of the failure.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Error::FromErrno("getsockopt");
  if (err != 0) return Error::FromErrno("connect", err);
  return Status::Ok();
}

}  // namespace

// The last colon separates the port, so the colons of an IPv6 host stay with the host: "[a::b]:80"
// gives "a::b" and "80". Without a colon the result is false and the outputs keep their values.
bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h;
  *port = address.substr(colon + 1);
  return true;
}

std::string HostOf(const std::string& address) {
  std::string host, port;
  return SplitHostPort(address, &host, &port) ? host : address;
}

// Holds the context as long as the session made from it. The destructor body frees the session
// before ctx is released; SSL_free accepts null.
struct NetConn::Tls {
  std::shared_ptr<const TlsContext> ctx;
  SSL* ssl = nullptr;
  ~Tls() { SSL_free(ssl); }
};

NetConn::NetConn(fd::UniqueFd fd) : fd_(std::move(fd)) {}

NetConn::~NetConn() = default;

// With TLS, a wait of 5000 ms or without limit (-1) is cut to 100 ms, and a poll that runs out
// still returns true. True therefore means "try again", not "ready": the caller repeats its call
// and the next await checks the deadline.
bool NetConn::await(short events, const std::atomic<Clock::rep>& deadline, std::string* err) const {
  const int wait = waitMs(deadline);
  if (wait == 0) {
    *err = "i/o timeout";
    return false;
  }
  // TLS may hold data of its own or need the other direction: look again soon.
  pollfd p{fd_.Get(), events, 0};
  if (::poll(&p, 1, tls_ && (wait < 0 || wait > 100) ? 100 : wait) < 0 && errno != EINTR) {
    *err = std::strerror(errno);
    return false;
  }
  return true;
}

Status NetConn::StartTls(std::shared_ptr<const TlsContext> ctx, const std::string& serverName) {
  // Stays local until the handshake succeeds, so a failure frees the session and leaves tls_ null.
  auto tls = std::make_unique<Tls>();
  tls->ctx = std::move(ctx);
  tls->ssl = SSL_new(tls->ctx->Get());
  if (!tls->ssl || SSL_set_fd(tls->ssl, fd_.Get()) != 1) return Error{"tls: " + TlsError()};
  if (!tls->ctx->IsServer()) {
    in6_addr a6{};
    in_addr a4{};
    const bool literal = ::inet_pton(AF_INET, serverName.c_str(), &a4) == 1 ||
                         ::inet_pton(AF_INET6, serverName.c_str(), &a6) == 1;
    // An address literal is matched against the certificate's IP entries. A name is also sent as
    // SNI, which does not allow literals, so the server can pick its certificate.
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->ssl), serverName.c_str());
    } else {
      SSL_set_tlsext_host_name(tls->ssl, serverName.c_str());
      SSL_set1_host(tls->ssl, serverName.c_str());
    }
  }
  for (;;) {
    if (shut_.load()) return Error{"use of closed network connection", EPIPE};
    // SSL_get_error also looks at this thread's OpenSSL error queue, so an entry left by an
    // earlier call would make it misjudge this result.
    ERR_clear_error();
    const int r = tls->ctx->IsServer() ? SSL_accept(tls->ssl) : SSL_connect(tls->ssl);
    if (r == 1) break;
    const int e = SSL_get_error(tls->ssl, r);
    std::string err;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!await(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline_, &err)) return Error{"tls handshake: " + err};
      continue;
    }
    const long verify = SSL_get_verify_result(tls->ssl);
    if (verify != X509_V_OK) {
      return Error{std::string("tls handshake: certificate: ") + X509_verify_cert_error_string(verify)};
    }
    return Error{"tls handshake: " + TlsError()};
  }
  std::lock_guard g(tlsMu_);
  tls_ = std::move(tls);
  return Status::Ok();
}

size_t NetConn::readTls(uint8_t* dst, size_t n, std::string* err) {
  for (;;) {
    if (shut_.load()) {
      *err = "use of closed network connection";
      return 0;
    }
    int r, e;
    {
      // SSL_read and SSL_get_error share one hold of the lock, because the second judges the
      // session state the first left, which a concurrent write would change.
      std::lock_guard g(tlsMu_);
      ERR_clear_error();
      r = SSL_read(tls_->ssl, dst, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, r);
    }
    if (r > 0) return static_cast<size_t>(r);
    if (e == SSL_ERROR_ZERO_RETURN) {
      *err = "EOF";
      return 0;
    }
    // SSL_ERROR_SYSCALL with an empty error queue means the transport ended or failed without an
    // OpenSSL error; it is reported as EOF, like an orderly close.
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      *err = e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 ? std::string("EOF") : "tls: " + TlsError();
      return 0;
    }
    if (!await(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline_, err)) return 0;
  }
}

Status NetConn::writeTls(io::ByteView bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (shut_.load()) return Error{"use of closed network connection", EPIPE};
    int w, e;
    {
      std::lock_guard g(tlsMu_);
      ERR_clear_error();
      // sent moves only after a successful write, so a retry after a wait passes the same pointer
      // and length, as OpenSSL requires of a repeated SSL_write. The cap of 1 << 30 keeps the
      // length within int.
      w = SSL_write(tls_->ssl, bytes.data() + sent, static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 30)));
      e = w > 0 ? SSL_ERROR_NONE : SSL_get_error(tls_->ssl, w);
    }
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Error{"write: tls: " + TlsError(), EPIPE};
    std::string err;
    if (!await(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writeDeadline_, &err)) {
      return Error{"write: " + err, ETIMEDOUT};
    }
  }
  return Status::Ok();
}

Result<std::unique_ptr<NetConn>> NetConn::Dial(const std::string& address,
                                               std::chrono::milliseconds timeout) {
  std::string host, port;
  if (!SplitHostPort(address, &host, &port))
    return Error{"dial tcp " + address + ": missing port in address"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return Error{"dial tcp " + address + ": " + ::gai_strerror(gai)};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  // One budget covers all addresses and starts after name resolution. With a timeout of 5000 ms, a
  // first address refused after 2000 leaves the second at most 3000.
  const auto deadline = Clock::now() + timeout;
  Error last{"dial tcp " + address + ": no address"};
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      last = Error::FromErrno("dial tcp " + address + ": socket");
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Error{"dial tcp " + address + ": i/o timeout", ETIMEDOUT};
    Status st = Status::Ok();
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      st = errno == EINPROGRESS ? finishConnect(fd.Get(), static_cast<int>(left))
                                : Status(Error::FromErrno("connect"));
    }
    if (!st.ok()) {
      last = Error{"dial tcp " + address + ": " + st.error().message, st.error().code};
      continue;
    }
    const int one = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return std::make_unique<NetConn>(std::move(fd));
  }
  return last;
}

// The deadline is a steady clock tick count, 0 for none. The cast drops fractions, so 0.4 ms left
// gives 0 and counts as passed. The cap of 1 << 30 ms, about 12 days, fits poll's int; callers
// loop, so a longer deadline still holds.
int NetConn::waitMs(const std::atomic<Clock::rep>& deadline) const {
  const Clock::rep d = deadline.load();
  if (d == 0) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        Clock::time_point(Clock::duration(d)) - Clock::now())
                        .count();
  return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

size_t NetConn::Read(uint8_t* dst, size_t n, std::string* err) {
  if (tls_) return readTls(dst, n, err);
  for (;;) {
    if (shut_.load()) {
      *err = "use of closed network connection";
      return 0;
    }
    // Tried before the time is checked, so data that has already arrived is returned even after
    // the deadline. MSG_DONTWAIT leaves the waiting to poll, whatever mode the descriptor has.
    const ssize_t r = ::recv(fd_.Get(), dst, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      *err = "EOF";
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = std::strerror(errno);
      return 0;
    }
    const int wait = waitMs(readDeadline_);
    if (wait == 0) {
      *err = "i/o timeout";
      return 0;
    }
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) {
      *err = std::strerror(errno);
      return 0;
    }
  }
}

namespace {
metrics::Counter& sentBytes() {
  static metrics::Counter& c = metrics::GetCounter("morvia_collector_sent_bytes_total");
  return c;
}
}  // namespace

Status NetConn::WriteAll(io::ByteView bytes) {
  if (tls_) {
    Status st = writeTls(bytes);
    // TLS counts the plain size, and only once everything was written; the plain path below counts
    // each part the socket takes, even if a later one fails.
    if (st) sentBytes().Inc(bytes.size());
    return st;
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    if (shut_.load()) return Error{"use of closed network connection", EPIPE};
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t w =
        ::send(fd_.Get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      sent += static_cast<size_t>(w);
      sentBytes().Inc(static_cast<uint64_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::FromErrno("write");
    const int wait = waitMs(writeDeadline_);
    if (wait == 0) return Error{"write: i/o timeout", ETIMEDOUT};
    pollfd p{fd_.Get(), POLLOUT, 0};
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return Error::FromErrno("poll");
  }
  return Status::Ok();
}

void NetConn::Shutdown() {
  // The flag is set before the socket is shut down, so a task woken from poll finds it and gives
  // up. The exchange lets only the first call reach the socket.
  if (!shut_.exchange(true)) ::shutdown(fd_.Get(), SHUT_RDWR);
}

std::string NetConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return addrText(ss);
}

std::string NetConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return addrText(ss);
}

}  // namespace morvia::secure
