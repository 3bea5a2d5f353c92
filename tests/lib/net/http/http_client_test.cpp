/*
 * Drives Do and Stream against a TestServer on loopback, and checks UrlEncode by itself. Handlers
 * run on a server thread, where they shape the response and in places record the request; the test
 * body then compares what the client returned with what the server saw. A failed exchange gives a
 * result that is not ok(), while a status such as 403 or 404 arrives inside an ok one. Locals that
 * a handler captures by reference are declared before the server, so that they outlive its
 * threads.
 */
#include "lib/net/http/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_server.h"

namespace morvia::http {
namespace {

using testing::HttpRequest;
using testing::ResponseWriter;
using testing::TempDir;
using testing::TestCa;
using testing::TestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Relies on dir being declared first: members are built in order, and the PEM files go into that
  // directory. Destruction runs in reverse, so the files last as long as the test.
  TestCa ca = TestCa::Create(dir.Path());
};

TEST_F(HttpClientTest, ExchangesOverVerifiedTls) {
  // Overwritten by each exchange, so its checks belong between one Do and the next.
  HttpRequest seen;
  TestServer server(
      [&](const HttpRequest& r, ResponseWriter& w) {
        seen = r;
        w.Send(r.path == "/missing" ? 404 : 200, "body of " + r.method);
      },
      &ca);

  Request req;
  req.url = server.Url() + "/x?a=1";
  req.caFile = ca.caFile;
  req.headers = {{"Authorization", "Bearer t0k"}};
  auto got = Do(req);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "body of GET");
  EXPECT_EQ(seen.Header("authorization"), "Bearer t0k");
  EXPECT_EQ(seen.Query("a"), "1");

  // The request is reused, so the CA file and the Authorization header carry over.
  req.method = "PUT";
  req.url = server.Url() + "/missing";
  req.body = "Action=Describe&x=%2F";
  got = Do(req);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 404);  // a status is a result, not an error
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, "Action=Describe&x=%2F");

  req.method = "PUT";
  // Header() returns an empty string for an absent header, so "0" below proves that a PUT without
  // a body still states its length.
  req.body.clear();
  got = Do(req);
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(seen.Header("content-length"), "0");
}

TEST_F(HttpClientTest, RefusesUntrustedServersAndFailedExchanges) {
  // 4096 bytes exceed the limit of 100 in one case below and stay well under the 1 << 20 of the
  // others, so the size can fail that case alone.
  TestServer server([](const HttpRequest&, ResponseWriter& w) { w.Send(200, std::string(4096, 'x')); }, &ca);
  TempDir other;
  TestCa otherCa = TestCa::Create(other.Path());

  struct Case {
    const char* name;
    std::string url;
    std::string caFile;
    size_t maxBody;
  } cases[] = {
      {"other CA", server.Url() + "/", otherCa.caFile, 1 << 20},
      {"system store", server.Url() + "/", "", 1 << 20},
      {"body too large", server.Url() + "/", ca.caFile, 100},
      {"not a scheme we speak", "file:///etc/passwd", "", 1 << 20},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = c.url;
    req.caFile = c.caFile;
    req.maxBody = c.maxBody;
    EXPECT_FALSE(Do(req).ok()) << c.name;
  }

  int port = server.Port();
  server.Stop();
  Request req;
  // Stop() has closed the listening socket, so the address is right but nobody accepts there.
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  req.caFile = ca.caFile;
  EXPECT_FALSE(Do(req).ok()) << "connection refused";
}

TEST_F(HttpClientTest, StalledServerTimesOut) {
  TestServer server(
      [](const HttpRequest&, ResponseWriter& w) {
        // Status and first chunk go out at once and End never follows, so the client is left
        // waiting in mid-body until its 300 ms run out. Polling Gone() lets the worker finish once
        // the client leaves.
        w.Begin(200);
        w.Chunk("partial");
        while (!w.Gone()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      },
      &ca);
  Request req;
  req.url = server.Url() + "/";
  req.caFile = ca.caFile;
  req.timeout = std::chrono::milliseconds(300);
  EXPECT_FALSE(Do(req).ok());
}

TEST_F(HttpClientTest, StreamsChunksAndStopsOnRequest) {
  std::atomic<int> sent{0};
  TestServer server(
      [&](const HttpRequest& r, ResponseWriter& w) {
        if (r.path == "/denied") return w.Send(403, "{\"reason\":\"Forbidden\"}");
        w.Begin(200);
        // The second line is split across chunks to show that the pieces join up. They hold 14 and
        // 4 bytes, the 18 the stopper waits for.
        w.Chunk("line one\nline ");
        w.Chunk("two\n");
        sent = 2;
        if (r.path == "/ends") return w.End();
        while (!w.Gone()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      &ca);

  Request req;
  req.caFile = ca.caFile;
  req.timeout = std::chrono::milliseconds(0);

  std::string streamed;
  req.url = server.Url() + "/ends";
  auto got = Stream(req, [&](std::string_view d) { return streamed.append(d), true; }, {});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(streamed, "line one\nline two\n");
  EXPECT_TRUE(got->body.empty());

  // An open stream ends without an error once the caller stops wanting it.
  streamed.clear();
  std::atomic<bool> want{true};
  // The stopper thread reads the length through this atomic and leaves the string itself alone.
  std::atomic<size_t> received{0};
  req.url = server.Url() + "/open";
  std::thread stopper([&] {
    while (sent < 2 || received < 18) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    want = false;
  });
  // The data callback keeps returning true and the server never ends this stream, so it is the
  // last argument turning false that stops it.
  got = Stream(
      req,
      [&](std::string_view d) {
        streamed.append(d);
        received = streamed.size();
        return true;
      },
      [&] { return want.load(); });
  stopper.join();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(streamed, "line one\nline two\n");

  // A refusal's body is the result's, not the stream's.
  streamed.clear();
  req.url = server.Url() + "/denied";
  got = Stream(req, [&](std::string_view d) { return streamed.append(d), true; }, {});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->status, 403);
  EXPECT_EQ(got->body, "{\"reason\":\"Forbidden\"}");
  EXPECT_TRUE(streamed.empty());
}

TEST(HttpUrlEncode, KeepsUnreservedOnly) {
  EXPECT_EQ(UrlEncode("aZ09-_.~"), "aZ09-_.~");
  // Encoding works on bytes: é is two in UTF-8 and becomes %C3%A9.
  EXPECT_EQ(UrlEncode("a b/c=d&é"), "a%20b%2Fc%3Dd%26%C3%A9");
}

}  // namespace
}  // namespace morvia::http
