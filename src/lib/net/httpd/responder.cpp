/*
 * Serves small HTTP GET requests from one background thread that polls a listening socket, a
 * wake-up eventfd and the open client sockets. Start does everything that can be reported as an
 * error on the caller's thread, and only then launches the loop. Each connection first collects
 * bytes until the blank line that ends the headers, then has its answer built by the handler, then
 * sends it and is closed. The handler runs on the polling thread, so a slow one delays all other
 * connections. Destroying the responder signals the eventfd and waits for the thread.
 */
#include "lib/net/httpd/responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <list>
#include <thread>
#include <vector>

#include "lib/net/httpd/status.h"
#include "lib/util/fd/unique_fd.h"

namespace morvia::httpd {
namespace {

using Clock = std::chrono::steady_clock;
using result::Error;

// Content-Length counts bytes, not characters. The Allow line depends on the status alone, so a
// handler that returns 405 itself gets it too. The content type is inserted as it is and must hold
// no line break.
std::string render(const Response& r) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n{}Connection: close\r\n\r\n{}",
      r.status, ReasonPhrase(r.status), r.contentType, r.body.size(), r.status == 405 ? "Allow: GET\r\n" : "",
      r.body);
}

Response plain(int status, std::string body) { return Response{status, std::move(body) + "\n"}; }

// The answer to one complete request head.
Response answer(std::string_view head, const Handler& handler) {
  // The head still carries the line end of its last line: for "GET / HTTP/1.1" followed by a blank
  // line, readFrom finds the terminator at 14 and passes 16 characters, so eol is 14 even without
  // headers.
  const auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const auto sp1 = line.find(' ');
  // With no first space the search is skipped, since sp1 + 1 would wrap to 0. In "GET /metrics?x=1
  // HTTP/1.1" the spaces are at 3 and 16, which makes the target 12 characters long; the cut at
  // '?' below leaves "/metrics". Percent escapes are not decoded.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return plain(400, "bad request line");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return plain(400, "unsupported protocol version");
  if (method != "GET") return plain(405, "only GET is served");
  if (target.empty() || target.front() != '/') return plain(400, "bad request target");
  target = target.substr(0, target.find('?'));
  // An exception that left the thread's function would terminate the whole process, so a throwing
  // handler costs only its own request.
  try {
    return handler(Request{std::string(target)});
  } catch (...) {
    return plain(500, "internal error");
  }
}

// An empty fd marks a connection as finished, and run erases it in the same pass. The deadline is
// set at accept and no traffic moves it, so it bounds reading and writing together.
struct Conn {
  fd::UniqueFd fd;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  Clock::time_point deadline;
  bool writing = false;
};

std::string formatAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(a.sin_port));
}

}  // namespace

// Start fills these fields before the thread exists and nothing reassigns them while it runs, so
// the thread and Address() read them without a lock.
struct Responder::Impl {
  fd::UniqueFd listener;
  fd::UniqueFd wake;
  Handler handler;
  Limits limits;
  std::string address;
  std::thread thread;

  void run();
  void readFrom(Conn& c);
};

result::Result<ListenAddress> ParseListenAddress(const std::string& text) {
  // The last colon splits host from port, because an IPv6 host has colons of its own: "[::1]:9090"
  // splits at 5 into "[::1]" and "9090".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return Error{"listen address needs host:port: " + text};
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The end check rejects trailing text such as "80x". Port 0 passes and lets the kernel pick one.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535)
    return Error{"bad port in listen address: " + text};
  ListenAddress out;
  // Only the IPv4 loopback is meant by this name; listening on the IPv6 one takes "[::1]".
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto& a = reinterpret_cast<sockaddr_in6&>(out.addr);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(p));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a.sin6_addr) != 1)
      return Error{"bad IPv6 address in listen address: " + text};
    out.len = sizeof a;
    return out;
  }
  auto& a = reinterpret_cast<sockaddr_in&>(out.addr);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    return Error{"listen address needs a numeric IPv4 host, [IPv6] or localhost: " + text};
  out.len = sizeof a;
  return out;
}

result::Result<std::unique_ptr<Responder>> Responder::Start(const std::string& address, Handler handler,
                                                            Limits limits) {
  auto parsed = ParseListenAddress(address);
  if (!parsed) return parsed.error();
  auto impl = std::make_unique<Impl>();
  impl->listener.Reset(::socket(parsed->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!impl->listener) return Error::FromErrno("socket");
  const int one = 1;
  (void)::setsockopt(impl->listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (parsed->addr.ss_family == AF_INET6)
    (void)::setsockopt(impl->listener.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(impl->listener.Get(), reinterpret_cast<const sockaddr*>(&parsed->addr), parsed->len) != 0)
    return Error::FromErrno("bind " + address);
  if (::listen(impl->listener.Get(), 16) != 0) return Error::FromErrno("listen " + address);
  // Asking the socket after bind is what turns a requested port 0 into the real port.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(impl->listener.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  impl->address = formatAddress(bound);
  impl->wake.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wake) return Error::FromErrno("eventfd");
  impl->handler = std::move(handler);
  impl->limits = limits;
  // The raw pointer stays valid when the unique_ptr moves, because the Impl itself stays put on
  // the heap. The thread starts after the last early return: destroying an Impl whose thread is
  // still joinable would terminate the process.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<Responder>(new Responder(std::move(impl)));
}

Responder::Responder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The write makes poll return at once. The join must finish before impl_ is destroyed, since the
// loop uses it; it also waits for a handler that is still running, and unfinished connections are
// dropped.
Responder::~Responder() {
  const uint64_t one = 1;
  (void)!::write(impl_->wake.Get(), &one, sizeof one);
  impl_->thread.join();
}

std::string Responder::Address() const { return impl_->address; }

void Responder::Impl::readFrom(Conn& c) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, 0);
    if (n == 0) {
      c.fd.Reset();
      return;
    }
    if (n < 0) {
      // A socket that merely has no more data keeps its partial request for the next poll.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.fd.Reset();
      return;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    // The search covers the whole buffer each time, because the four terminator bytes may be split
    // between two reads.
    const auto end = c.in.find("\r\n\r\n");
    // The limit includes the blank line, so with 8192 the terminator may start at 8188 at the
    // latest. One found beyond that falls through to the 431 branch, as the buffer is then over
    // the limit too.
    if (end != std::string::npos && end + 4 <= limits.maxRequestBytes) {
      c.out = render(answer(std::string_view(c.in).substr(0, end + 2), handler));
    } else if (c.in.size() > limits.maxRequestBytes) {
      c.out = render(plain(431, "request too large"));
    } else {
      continue;
    }
    c.writing = true;
    // Bytes after the head, such as a body or a second request, are discarded.
    c.in.clear();
    return;
  }
}

void Responder::Impl::run() {
  std::list<Conn> conns;
  std::vector<pollfd> fds;
  for (;;) {
    // The list is rebuilt each pass in a fixed layout: wake first, listener second, then the
    // connections in list order.
    fds.clear();
    fds.push_back({wake.Get(), POLLIN, 0});
    fds.push_back({listener.Get(), POLLIN, 0});
    for (const Conn& c : conns)
      fds.push_back({c.fd.Get(), static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
    // The timeout lets deadlines be checked without traffic, so a silent client may outlast its
    // own by about half a second.
    if (::poll(fds.data(), fds.size(), 500) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      for (;;) {
        fd::UniqueFd s(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!s) break;
        // Over the limit the newcomer is closed at once: a prober sees a
        // refusal rather than waiting behind stuck clients.
        if (static_cast<int>(conns.size()) >= limits.maxConnections) continue;
        conns.push_back(Conn{std::move(s), {}, {}, 0, Clock::now() + limits.idleTimeout, false});
      }
    }
    // Connections start at slot 2. With three polled, slots 2 to 4 are theirs, and one accepted in
    // this pass gets index 5, past the end, so it counts as having no events yet. The index
    // advances for erased connections too, which keeps both sequences aligned.
    std::size_t i = 2;
    const auto now = Clock::now();
    for (auto it = conns.begin(); it != conns.end(); ++i) {
      Conn& c = *it;
      const short ev = i < fds.size() && fds[i].fd == c.fd.Get() ? fds[i].revents : 0;
      if (!c.writing && (ev & (POLLIN | POLLHUP | POLLERR))) readFrom(c);
      if (c.fd && c.writing) {
        while (c.sent < c.out.size()) {
          // Without MSG_NOSIGNAL, a client that has gone away could raise SIGPIPE and end the
          // process.
          const ssize_t n = ::send(c.fd.Get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
          if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            c.fd.Reset();
            break;
          }
          c.sent += static_cast<std::size_t>(n);
        }
        if (c.fd && c.sent == c.out.size()) {
          ::shutdown(c.fd.Get(), SHUT_WR);
          c.fd.Reset();
        }
      }
      if (c.fd && now > c.deadline) c.fd.Reset();
      it = c.fd ? std::next(it) : conns.erase(it);
    }
  }
}

}  // namespace morvia::httpd
