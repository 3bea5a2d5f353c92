// A real Prometheus server scrapes the real endpoint, fed by the real
// registry, the real map statistics on kernel maps of the loaded probe
// object and the harvest's map-full check, and the real collector session.
// Kprobes do not attach on the test host, so the maps are filled from user
// space and the kernel's map-full mark is set as the probes set it (the
// whole worker with attached probes is scraped in the guest end-to-end test).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "bpf/bpf_fixtures.h"
#include "bpf/collector.h"
#include "bpf/probe_metrics.h"
#include "lib/logger/empty_logger.h"
#include "lib/net/secure/collector_process.h"
#include "lib/net/secure/test_support.h"
#include "npm/operator_endpoint.h"
#include "support/eventually.h"
#include "support/prometheus_server.h"

namespace morvia::npm {
namespace {

using namespace std::chrono_literals;

TEST(PrometheusScrape, MapFillOverflowAndCollectorState) {
  if (::system("command -v prometheus >/dev/null") != 0)
    FAIL() << "prometheus missing: scripts/setup.sh installs it";
  auto opened = bpf::BpfObjects::Open("");
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE((*opened)->Load());
  std::unique_ptr<bpf::BpfObjects> objects = std::move(*opened);
  metrics::Collection probeMetrics = bpf::CollectProbeMetrics(*objects);
  auto maps = bpf::HarvestMaps::From(*objects);

  auto endpoint = httpd::Responder::Start("127.0.0.1:0", OperatorHandler());
  ASSERT_TRUE(endpoint);
  testing::TempDir dir;
  testsupport::PrometheusServer prom("prometheus", dir.Path(), testing::FreePort(), (*endpoint)->Address());
  ASSERT_TRUE(prom.Sees("up{job=\"morvia\"}", [](double v) { return v == 1; })) << "no scrape";

  // Fill sessionStateMap to its capacity; the next insert fails as the
  // kernel's would, and the probes mark the map full.
  const uint32_t capacity = maps.sessionStateMap.MaxEntries();
  for (uint32_t i = 0; i < capacity; ++i) {
    auto key =
        bpf::TcpKey(1000 + i / 60000, "10.0.0.5", static_cast<uint16_t>(1024 + i % 60000), "10.0.0.9", 443);
    ASSERT_TRUE(maps.sessionStateMap.Update(key, bpf::Counters(6, MV_DIRECTION_OUT, 1, 100))) << i;
  }
  auto spare = bpf::TcpKey(9999, "10.0.0.5", 1, "10.0.0.9", 443);
  const auto refused = maps.sessionStateMap.Update(spare, bpf::Counters(6, MV_DIRECTION_OUT, 1, 100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, E2BIG);
  EXPECT_TRUE(
      prom.Sees("morvia_map_entries{map=\"sessionStateMap\"}", [&](double v) { return v == capacity; }));
  EXPECT_EQ(prom.Query("morvia_map_capacity{map=\"sessionStateMap\"}"), capacity);
  EXPECT_EQ(prom.Query("morvia_map_entries{map=\"tcpStateMap\"}"), 0);

  // The harvest's map-full check turns each mark into a rising counter.
  auto log = std::make_shared<logger::EmptyLogger>();
  tagutil::Scanner scanner;
  bpf::Collector collector(bpf::CollectorSettings{}, 1, log, nullptr, scanner);
  collector.AttachMaps(maps);
  const double before = metrics::GetCounter("morvia_map_full_total", {"sessionStateMap"}).Value();
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(maps.mapClearCheck.Update(uint8_t{SESSION_STATE_MAP}, uint8_t{1}));
    collector.MapOverCheck();
    EXPECT_TRUE(prom.Sees("morvia_map_full_total{map=\"sessionStateMap\"}",
                          [&](double v) { return v == before + round; }))
        << "round " << round;
  }
  // A harvest reads the open sessions without removing them.
  collector.Harvest();
  EXPECT_TRUE(
      prom.Sees("morvia_map_entries{map=\"sessionStateMap\"}", [&](double v) { return v == capacity; }));
  EXPECT_TRUE(prom.Sees("morvia_harvest_duration_seconds_count", [](double v) { return v >= 1; }));

  // The collector session: established, then gone with its collector.
  testing::CollectorProcess server(dir.Path(), testing::TestAccessKey(), testing::FreePort());
  server.Start();
  auto mgr = testing::NewManager(std::make_shared<testing::CaptureLogger>(), {server.Address()});
  ASSERT_TRUE(mgr->StartNet().ok());
  EXPECT_TRUE(prom.Sees("morvia_collector_connected", [](double v) { return v == 1; }));
  EXPECT_TRUE(prom.Sees("morvia_collector_sent_bytes_total", [](double v) { return v > 0; }));
  server.Signal(SIGKILL);
  EXPECT_TRUE(prom.Sees("morvia_collector_connected", [](double v) { return v == 0; }));
  mgr->Stop();
  collector.DetachMaps();
  probeMetrics.Reset();
}

}  // namespace
}  // namespace morvia::npm
