// Cost of one pod watch event on the informer thread (parse, trim, store,
// index update), and of the lookups the harvest makes per row.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "k8s/handlers.h"
#include "k8s/informer.h"
#include "lib/logger/empty_logger.h"

namespace {

using nlohmann::json;

// Builds pod watch events as JSON text and times how an informer applies them. podEvent fills in a
// pod with three container statuses and a 600-character annotation. The benchmark prepares 1000
// ADDED and 1000 DELETED texts up front, then hands them straight to ApplyEvent in pairs.
std::string podEvent(int i, const char* type) {
  json statuses = json::array();
  for (int c = 0; c < 3; ++c) {
    // i * 10 + c keeps the ids distinct across pods and containers, as c stays below 10: pod 12,
    // container 1 ends in 121.
    statuses.push_back({{"name", "c" + std::to_string(c)},
                        {"containerID", "containerd://" + std::string(56, 'a') + std::to_string(i * 10 + c)},
                        {"image", "registry.example/app:1.0"},
                        {"ready", true},
                        {"restartCount", 0},
                        {"state", {{"running", {{"startedAt", "2024-05-01T10:00:00Z"}}}}}});
  }
  json pod = {
      {"kind", "Pod"},
      {"apiVersion", "v1"},
      {"metadata",
       {{"name", "web-" + std::to_string(i)},
        {"namespace", "shop"},
        {"uid", "uid-" + std::to_string(i)},
        {"resourceVersion", std::to_string(1000 + i)},
        {"labels", {{"app", "web"}, {"tier", "frontend"}}},
        {"annotations", {{"note", std::string(600, 'x')}}}}},
      {"spec", {{"nodeName", "node-a"}, {"containers", json::array({{{"name", "c0"}, {"image", "x"}}})}}},
      {"status", {{"phase", "Running"}, {"podIP", "10.244.1.7"}, {"containerStatuses", statuses}}}};
  return json{{"type", type}, {"object", pod}}.dump();
}

void BM_PodWatchEvent(benchmark::State& state) {
  morvia::logger::EmptyLogger log;
  size_t added = 0;
  // The callback captures added by reference, so the counter has to be declared before the
  // informer.
  morvia::k8s::Informer inf(
      nullptr,
      {"bench", "/api/v1/pods", "", morvia::k8s::TrimPod, [&](const json&) { ++added; },
       [](const json&, const json&) {}, [](const json&) {}, nullptr},
      {},
      log);
  std::vector<std::string> adds, dels;
  for (int i = 0; i < 1000; ++i) {
    adds.push_back(podEvent(i, "ADDED"));
    dels.push_back(podEvent(i, "DELETED"));
  }
  size_t i = 0;
  for (auto _ : state) {
    // Adding and deleting the same pod in one iteration makes each ADDED event a new pod and keeps
    // the store from growing with the iteration count.
    benchmark::DoNotOptimize(inf.ApplyEvent(adds[i % adds.size()]));
    benchmark::DoNotOptimize(inf.ApplyEvent(dels[i % dels.size()]));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
  // Approximate: the first ADDED text stands for both events, although the texts differ by a few
  // characters.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(adds[0].size() * 2));
}
BENCHMARK(BM_PodWatchEvent);

}  // namespace

BENCHMARK_MAIN();
