// The health answers over real HTTP, following the real scheduler and the
// real collector session: a stalled scheduler makes the worker not alive, a
// stopped collector makes it not ready.
#include "npm/operator_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bpf/scheduler.h"
#include "lib/logger/empty_logger.h"
#include "lib/metrics/metrics.h"
#include "lib/net/http/http_client.h"
#include "lib/net/secure/collector_process.h"
#include "lib/net/secure/test_support.h"
#include "support/eventually.h"
#include "util/scheduler_progress.h"

namespace morvia::npm {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// A status of -1 means the request got no HTTP response, and body then holds the client's error
// message instead of a page. 0 is the state before any request.
struct Answer {
  long status = 0;
  std::string body;
};

Answer get(const httpd::Responder& r, const std::string& path) {
  http::Request req;
  req.url = "http://" + r.Address() + path;
  req.noProxy = true;
  req.timeout = 5s;
  auto res = http::Do(req);
  if (!res) return {-1, res.error().message};
  return {res->status, res->body};
}

// Port 0 lets the kernel pick a free port, which get() reads back through Address(). A failed
// start is recorded here but does not end the test, so callers assert on the returned pointer
// before using it.
std::unique_ptr<httpd::Responder> start(HealthLimits limits = {}) {
  auto r = httpd::Responder::Start("127.0.0.1:0", OperatorHandler(limits));
  EXPECT_TRUE(r);
  return r ? std::move(*r) : nullptr;
}

TEST(Healthz, FollowsAStalledScheduler) {
  auto endpoint = start(HealthLimits{2s});
  ASSERT_TRUE(endpoint);
  // The progress record belongs to the process, not to this endpoint or scheduler. A start
  // recorded earlier in the same process would make this precondition fail, and the "not started"
  // answer below depends on it.
  ASSERT_EQ(util::SchedulerProgress().startedMonoMs, 0);
  EXPECT_EQ(get(*endpoint, "/healthz").body, "ok: worker alive, scheduler not started\n");

  // A tick step that hangs until released, as a stuck harvest would.
  std::mutex mu;
  std::condition_variable cv;
  bool hang = false;
  bpf::TickSteps steps;
  steps.ruleFileCheck = [&] {
    std::unique_lock g(mu);
    // Returns at once while hang is false. Once it is true the wait gives up mu, so the test can
    // take the lock to clear the flag, but the tick stays blocked.
    cv.wait(g, [&] { return !hang; });
  };
  logger::EmptyLogger quiet;
  bpf::Scheduler scheduler(60, steps, quiet);
  // Declared after mu, cv, hang and scheduler, so its destructor asks for a stop and joins before
  // anything the running tick refers to is destroyed.
  std::jthread ticker([&](std::stop_token st) { scheduler.Run(st); });

  ASSERT_TRUE(
      Eventually([&] { return get(*endpoint, "/healthz").body.starts_with("ok: scheduler ticked"); }, 5s));
  EXPECT_EQ(get(*endpoint, "/healthz").status, 200);
  // The gauge shows the same record the answer judged.
  const std::string exposition = metrics::Exposition();
  // The leading newline ties the match to the start of a sample line; in a "# TYPE" line the name
  // follows a space. The trailing space puts the value right behind the match, where stod starts
  // reading.
  const std::string name = "\nmorvia_scheduler_last_tick_timestamp_seconds ";
  const auto at = exposition.find(name);
  ASSERT_NE(at, std::string::npos) << exposition;
  EXPECT_NEAR(std::stod(exposition.substr(at + name.size())),
              static_cast<double>(util::SchedulerProgress().lastTickWallMs) / 1000.0, 2.0)
      << exposition.substr(at, 80);
  {
    std::lock_guard g(mu);
    // From here until hang is cleared only EXPECT checks are used. An ASSERT returning early would
    // leave the step waiting for good, and the join in ticker's destructor with it.
    hang = true;
  }
  Answer stalled;
  // The 2 s limit has to pass without a tick before the answer turns, well inside the 8 s allowed.
  // The assignment keeps the last answer polled for the checks on its text.
  EXPECT_TRUE(Eventually([&] { return (stalled = get(*endpoint, "/healthz")).status == 503; }, 8s, 200ms));
  EXPECT_TRUE(stalled.body.starts_with("scheduler stalled: last tick ")) << stalled.body;
  EXPECT_EQ(stalled.body.find('\n'), stalled.body.size() - 1) << "one line";
  {
    std::lock_guard g(mu);
    hang = false;
  }
  cv.notify_all();
  EXPECT_TRUE(Eventually([&] { return get(*endpoint, "/healthz").status == 200; }, 5s));
  ticker.request_stop();
}

TEST(Readyz, FollowsTheCollectorSession) {
  auto endpoint = start();
  ASSERT_TRUE(endpoint);
  // Probes cannot attach on the test host; the loader's count stands in.
  metrics::GetGauge("morvia_probes_attached", {"kprobe"}).Set(0);
  EXPECT_EQ(get(*endpoint, "/readyz").body,
            "not ready: collector session not established; no probe attached\n");
  // Readiness adds up the gauge over its labels: 12 kprobes and 9 kretprobes give the 21 expected
  // below.
  metrics::GetGauge("morvia_probes_attached", {"kprobe"}).Set(12);
  metrics::GetGauge("morvia_probes_attached", {"kretprobe"}).Set(9);

  testing::TempDir dir;
  auto log = std::make_shared<testing::CaptureLogger>();
  testing::CollectorProcess collector(dir.Path(), testing::TestAccessKey(), testing::FreePort());
  collector.Start();
  // Counters run on for the life of the process, so the test compares against the values before
  // the session rather than against fixed numbers.
  const uint64_t connects = metrics::GetCounter("morvia_collector_connects_total").Value();
  const uint64_t sent = metrics::GetCounter("morvia_collector_sent_bytes_total").Value();
  auto mgr = testing::NewManager(log, {collector.Address()});
  ASSERT_TRUE(mgr->StartNet().ok());
  // Asked once, without polling: a successful StartNet must mean that the session is already
  // established.
  Answer ready = get(*endpoint, "/readyz");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready: 21 probes attached, collector session established\n");
  EXPECT_EQ(metrics::GetCounter("morvia_collector_connects_total").Value(), connects + 1);
  EXPECT_GT(metrics::GetCounter("morvia_collector_sent_bytes_total").Value(), sent);

  collector.Signal(SIGKILL);
  Answer gone;
  EXPECT_TRUE(Eventually([&] { return (gone = get(*endpoint, "/readyz")).status == 503; }, 10s, 100ms));
  EXPECT_EQ(gone.body, "not ready: collector session not established\n");
  // Alive all the same: a lost collector is no reason to restart the worker.
  EXPECT_NE(get(*endpoint, "/healthz").status, 503);
  mgr->Stop();
  metrics::GetGauge("morvia_probes_attached", {"kprobe"}).Set(0);
  metrics::GetGauge("morvia_probes_attached", {"kretprobe"}).Set(0);
}

TEST(Readyz, ARefusedKeyIsCounted) {
  testing::TempDir dir;
  auto log = std::make_shared<testing::CaptureLogger>();
  // The collector knows another project's key.
  const std::string other =
      collector::MakeAccessKey(99, io::ByteView(reinterpret_cast<const uint8_t*>("x"), 1));
  testing::CollectorProcess collector(dir.Path(), other, testing::FreePort());
  collector.Start();
  const uint64_t failures = metrics::GetCounter("morvia_collector_key_exchange_failures_total").Value();
  auto mgr = testing::NewManager(log, {collector.Address()});
  // StartNet runs on its own thread so the counter can be watched while the call is still in
  // progress. The checks that follow are all EXPECT, because leaving the test without the join
  // would destroy a joinable thread and terminate the process.
  std::thread starter([&] { (void)mgr->StartNet(); });
  EXPECT_TRUE(Eventually(
      [&] { return metrics::GetCounter("morvia_collector_key_exchange_failures_total").Value() > failures; },
      10s));
  EXPECT_EQ(metrics::GetGauge("morvia_collector_connected").Value(), 0);
  mgr->Stop();
  starter.join();
}

TEST(OperatorEndpoint, UnknownPathsAndTheMetricsPage) {
  auto endpoint = start();
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(get(*endpoint, "/").status, 404);
  // A path that merely begins with a known one is unknown too.
  EXPECT_EQ(get(*endpoint, "/metricsz").status, 404);
  const Answer m = get(*endpoint, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("# TYPE morvia_collector_connected gauge\n"), std::string::npos);
}

// A worker started after a crash meets its port still held by the old one,
// whose exit waits for its probes to detach: the endpoint comes up once the
// port is free, and an address it can never use leaves it off at once.
TEST(OperatorEndpoint, AnAddressStillHeldIsTriedAgainUntilItIsFree) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // The bind used port 0, so the port the kernel chose has to be read back into a before the
  // address can be written out.
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  logger::EmptyLogger log;
  OperatorEndpoint endpoint(address, log, {}, 50ms);
  std::this_thread::sleep_for(200ms);
  // An empty Address() is how the endpoint shows that it is not serving; it becomes the bound
  // address once the port is taken.
  EXPECT_EQ(endpoint.Address(), "") << "serving while another socket holds the port";
  ::close(holder);
  ASSERT_TRUE(Eventually([&] { return !endpoint.Address().empty(); }, 5s)) << "never took the freed port";
  EXPECT_EQ(endpoint.Address(), address);
  http::Request req;
  req.url = "http://" + address + "/metrics";
  req.noProxy = true;
  req.timeout = 5s;
  auto res = http::Do(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);

  OperatorEndpoint bad("127.0.0.1:notaport", log, {}, 50ms);
  EXPECT_EQ(bad.Address(), "");
}

}  // namespace
}  // namespace morvia::npm
