// The operator endpoint's HTTP responder over real loopback sockets: what it
// answers, what it refuses, and the bounds a stuck or hostile client meets.
#include "lib/net/httpd/responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "lib/util/fd/unique_fd.h"
#include "support/eventually.h"

namespace morvia::httpd {
namespace {

using namespace std::chrono_literals;

// Takes a numeric IPv4 address, as inet_pton resolves no names. A failed connect gives an empty
// descriptor, which callers test as false.
fd::UniqueFd dial(const std::string& host, uint16_t port) {
  fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return s;
}

// Everything the server sends until it closes (or 5 s pass).
std::string readAll(const fd::UniqueFd& s) {
  std::string out;
  char buf[4096];
  pollfd p{s.Get(), POLLIN, 0};
  // The 5 s apply to each wait, so data that keeps arriving extends the total. A silent peer and
  // one that closes without answering both yield an empty string.
  while (::poll(&p, 1, 5000) > 0) {
    const ssize_t n = ::recv(s.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

class ResponderTest : public ::testing::Test {
 protected:
  void start(Limits limits = {}) {
    // Port 0 lets the kernel choose, so tests do not compete for a fixed one. The real port is
    // read back below from the text after the last colon of Address().
    auto r = Responder::Start(
        "127.0.0.1:0",
        [this](const Request& req) {
          ++calls;
          lastPath = req.path;
          return Response{200, "hello " + req.path + "\n"};
        },
        limits);
    ASSERT_TRUE(r) << r.error().message;
    responder = std::move(*r);
    port = static_cast<uint16_t>(std::stoi(responder->Address().substr(responder->Address().rfind(':') + 1)));
  }
  // Reads until the responder closes, so it suits requests that are answered or dropped, one per
  // connection.
  std::string exchange(const std::string& request) {
    auto s = dial("127.0.0.1", port);
    EXPECT_TRUE(s);
    EXPECT_EQ(::send(s.Get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return readAll(s);
  }

  std::unique_ptr<Responder> responder;
  uint16_t port = 0;
  // Atomic because the handler need not run on the test's thread. lastPath is a plain string and
  // is read only after an exchange has returned.
  std::atomic<int> calls{0};
  std::string lastPath;
};

TEST_F(ResponderTest, AnswersGetAndRefusesEverythingElse) {
  start();
  const std::string ok = exchange("GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok;
  // "hello /metrics" and its newline are 6 + 8 + 1 = 15 bytes. The handler is given the path
  // without "?x=1", so the query adds nothing.
  EXPECT_NE(ok.find("Content-Length: 15\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("\r\n\r\nhello /metrics\n")) << ok;
  EXPECT_EQ(lastPath, "/metrics");

  struct Case {
    const char* request;
    const char* statusLine;
  } cases[] = {
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET /metrics HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  // Taken after the successful request, so any growth must come from the refused ones.
  const int before = calls;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(exchange(c.request).rfind(c.statusLine, 0), 0u);
  }
  EXPECT_EQ(calls, before) << "refused requests never reach the handler";
  // A 405 answer has to name the methods that are allowed.
  EXPECT_NE(exchange("PUT / HTTP/1.1\r\n\r\n").find("Allow: GET\r\n"), std::string::npos);
}

TEST_F(ResponderTest, RequestArrivingInPiecesAndOversizeHeaders) {
  start(Limits{1024, 16, 10s});
  auto s = dial("127.0.0.1", port);
  ASSERT_TRUE(s);
  // The cuts fall inside the path and in the middle of the closing blank line, so the responder
  // must keep what it has and look for the end across reads. The pauses make separate arrival
  // likely.
  for (const char* piece : {"GET /hea", "lthz HTTP/1.1\r\nHost: x\r\n", "\r\n"}) {
    ASSERT_GT(::send(s.Get(), piece, std::strlen(piece), MSG_NOSIGNAL), 0);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(readAll(s).ends_with("hello /healthz\n"));

  // The 4000 filler bytes go well past the 1024 set above.
  const std::string big = "GET / HTTP/1.1\r\nX-Fill: " + std::string(4000, 'a') + "\r\n\r\n";
  EXPECT_EQ(exchange(big).rfind("HTTP/1.1 431 ", 0), 0u);
}

TEST_F(ResponderTest, ConnectionLimitAndIdleTimeout) {
  // Three connections and a timeout of one second: the sockets kept in idle occupy every place
  // without sending anything.
  start(Limits{8192, 3, 1s});
  std::vector<fd::UniqueFd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(dial("127.0.0.1", port));
  std::this_thread::sleep_for(100ms);  // the responder takes them in
  // A fourth is closed at once, without an answer.
  auto extra = dial("127.0.0.1", port);
  // The connect itself succeeds even over the limit; the refusal shows as a close with nothing
  // sent.
  ASSERT_TRUE(extra);
  // The size less one leaves out the terminating zero. The result of send is ignored because the
  // responder may have closed already.
  const char req[] = "GET /x HTTP/1.1\r\n\r\n";
  (void)::send(extra.Get(), req, sizeof req - 1, MSG_NOSIGNAL);
  EXPECT_EQ(readAll(extra), "");
  // The idle ones are dropped after the timeout; then requests are served again.
  for (auto& s : idle) EXPECT_EQ(readAll(s), "");
  // Succeeds only if the timeout has given the places back.
  EXPECT_TRUE(exchange("GET /back HTTP/1.1\r\n\r\n").ends_with("hello /back\n"));
}

TEST_F(ResponderTest, ListensOnlyOnTheConfiguredAddress) {
  start();
  EXPECT_TRUE(dial("127.0.0.1", port));
  // Another loopback address on the same port finds nobody.
  EXPECT_FALSE(dial("127.0.0.2", port));
}

TEST(ListenAddress, AcceptsNumericHostsOnly) {
  // localhost is the one name accepted here, and example.org is refused. The other refusals are a
  // missing host or port, a port above 65535, an unclosed bracket and letters after the digits.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1:9464", true}, {"localhost:9464", true},   {"[::1]:9464", true},
      {"0.0.0.0:1", true},      {":9464", false},           {"9464", false},
      {"127.0.0.1:", false},    {"127.0.0.1:70000", false}, {"example.org:9464", false},
      {"[::1:9464", false},     {"127.0.0.1:94x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseListenAddress(c.text).ok(), c.ok) << c.text;
}

TEST(ListenAddress, AnAddressInUseIsAnError) {
  auto a = Responder::Start("127.0.0.1:0", [](const Request&) { return Response{}; });
  ASSERT_TRUE(a);
  // Address() carries the port the first responder really got, and a is still alive and holding
  // it, so the second bind must fail.
  auto b = Responder::Start((*a)->Address(), [](const Request&) { return Response{}; });
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("bind"), std::string::npos);
}

}  // namespace
}  // namespace morvia::httpd
