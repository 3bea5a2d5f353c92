// The resource map against a small simulated cluster on a fast clock: pod
// churn, node status updates, watch timeouts and history resets. The long
// form with a full-size cluster is bench_k8s_fleet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "capture_logger.h"
#include "k8s/resource_map.h"
#include "sim_cluster.h"
#include "support/eventually.h"
#include "test_server.h"

namespace morvia::k8s {
namespace {

using testing::CaptureLogger;
using testing::TempDir;
using testing::TestCa;

TEST(FleetSimulation, FollowsItsNodeThroughChurnTimeoutsAndResets) {
  TempDir dir;
  TestCa ca = TestCa::Create(dir.Path());
  sim::SimConfig cfg;
  cfg.nodes = 50;
  cfg.pods = 1500;
  cfg.podChurnPerSecond = 3;
  cfg.nodeStatusPeriod = 60;
  cfg.watchTimeoutMin = 40;
  cfg.watchTimeoutMax = 80;
  cfg.bookmarkPeriod = 20;
  cfg.resetPeriod = 60;
  cfg.historyWindow = 120;
  cfg.scale = 60;  // a simulated minute a second
  cfg.localNode = 7;
  sim::SimCluster cluster(ca, "sim-token", cfg);

  std::filesystem::create_directories(dir.Path() + "/sa");
  dir.Write("sa/token", "sim-token");
  std::filesystem::copy_file(ca.caFile, dir.Path() + "/sa/ca.crt");
  setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  setenv("KUBERNETES_SERVICE_PORT", std::to_string(cluster.Port()).c_str(), 1);
  unsetenv("NODE_NAME");  // found by this host's address (the local node's is 127.0.0.1)
  ResourceMapOptions options;
  options.serviceAccountDir = dir.Path() + "/sa";
  options.retryDelay = std::chrono::milliseconds(20);
  options.maxRetryDelay = std::chrono::milliseconds(200);
  CaptureLogger log;

  cluster.Run();
  auto map = NewResourceMap(&log, options).map;
  std::this_thread::sleep_for(std::chrono::seconds(6));  // six simulated minutes

  EXPECT_EQ(map->LocalNode(), cluster.NodeName(cfg.localNode)) << log.All();
  // Complete for this node: every pod and every started container of it.
  auto pods = cluster.PodsOn(cfg.localNode);
  ASSERT_FALSE(pods.empty());
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        pods = cluster.PodsOn(cfg.localNode);
        for (const auto& [uid, ids] : pods) {
          if (!map->GetPod(uid)) return false;
          for (const auto& id : ids)
            if (!map->GetContainer(id)) return false;
        }
        return map->GetNodeList() && static_cast<int>(map->GetNodeList()->size()) == cfg.nodes;
      },
      std::chrono::seconds(10)))
      << log.All();
  // Containers started after the agent came up were named (those whose pods
  // still run).
  int started = 0;
  for (const auto& s : cluster.StartedOnLocalNode()) {
    if (!pods.count(s.podUid)) continue;
    ++started;
    auto info = map->GetContainer(s.containerId);
    ASSERT_NE(info, nullptr) << s.containerId;
    EXPECT_EQ(info->ResourceName, s.containerName);
  }
  EXPECT_GT(started, 0);
  // Nothing of the other nodes' pods.
  for (int other : {0, 8, 49}) {
    for (const auto& [uid, ids] : cluster.PodsOn(other)) EXPECT_EQ(map->GetPod(uid), nullptr) << uid;
  }
  // Lists only at the start and after a reset; watches resumed otherwise.
  auto stats = cluster.Stats();
  EXPECT_GE(stats.resets, 4);
  EXPECT_LE(stats.podLists, 1 + (stats.resets + 1) / 2);
  EXPECT_LE(stats.nodeLists, 1 + stats.resets / 2 + 1);
  EXPECT_GT(stats.podWatches, stats.podLists);
  EXPECT_EQ(stats.other, 0);
}

}  // namespace
}  // namespace morvia::k8s
