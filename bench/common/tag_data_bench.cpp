// The minute report of 10,240 rows as the agent builds it: every row added to
// the report record (its columns written as it comes) and the pack encoded
// as the sender frames it. The same row mix as the value-object pack
// benchmark (bench_lib_lang_pack), so the two figures compare.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/tag_data.h"
#include "lib/lang/pack/pack_io.h"

namespace {

using morvia::common::MergeKey;
using morvia::common::MetricsData;
using morvia::common::TagData;

constexpr int kRows = 10240;

struct Row {
  MergeKey key;
  MetricsData m;
};

std::vector<Row> makeRows() {
  std::vector<Row> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    MergeKey& k = rows[i].key;
    MetricsData& m = rows[i].m;
    const bool tcp = i % 4 != 0;
    k.Protocol = tcp ? "TCP" : "UDP";
    k.ProcessType = "java";
    k.ProcessName = "java";
    k.AppName = "app-" + std::to_string(i % 37);
    k.HostName = "node-12.cluster.local";
    k.PodName = "pod-" + std::to_string(i % 101);
    k.ContainerName = "container-" + std::to_string(i % 53);
    m.CmdLine = i % 5 ? "" : "/usr/bin/java -jar /srv/app.jar --port=8080";
    k.Direction = i % 2 ? "OUT" : "IN";
    k.ForeignIP = "10.20." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    k.ForeignPort = static_cast<uint16_t>(1024 + i % 50000);
    k.LocalIP = "10.0.0.5";
    k.LocalPort = static_cast<uint16_t>(30000 + i % 20000);
    k.ForeignPodID = i % 3 ? "" : "a1b2c3d4-e5f6-7890-abcd-ef1234567890";
    m.Protocol = tcp ? 6 : 17;
    m.RowCount = 12;
    m.SendCount = 1000 + i;
    m.RecvCount = 900 + i;
    m.SendByte = 1500ULL * (1000 + i);
    m.RecvByte = 1400ULL * (900 + i);
    m.Hll = morvia::hll::NewHyperLogLogInt(10);
    for (uint64_t n = 0; n < static_cast<uint64_t>(i % 20 + 1); ++n) m.Hll->OfferLong(n * 7919 + i);
    for (uint32_t s = 0; s < m.RowCount; ++s) morvia::common::AddLatencySample(m, 100 + s * 800, 5 + s * 30);
    m.RetransCount = i % 7;
    m.LostCount = i % 11;
    m.Rto = 204000;
    m.Type = 1 + i % 2;
    m.NatFlag = i % 13 == 0;
    if (m.NatFlag) m.NatDaddr = "172.16.0.1";
  }
  return rows;
}

// Rows added and the pack encoded, with the record reused as the minute
// report reuses it.
void BM_ReportBuildAndEncode(benchmark::State& state) {
  const auto rows = makeRows();
  TagData td;
  td.SetFold(678, "1.0.0", "node-12");
  size_t bytes = 0;
  for (auto _ : state) {
    td.Clear();
    for (const Row& r : rows) td.Add(r.key, r.m, 1);
    auto p = td.buildTagCountPack(12345, 678, 1700000000000LL);
    auto out = morvia::pack::ToBytesPack(*p);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["pack_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReportBuildAndEncode)->Unit(benchmark::kMillisecond);

// The same with a new record each time (buffers grown from empty).
void BM_ReportBuildAndEncodeFresh(benchmark::State& state) {
  const auto rows = makeRows();
  for (auto _ : state) {
    TagData td;
    td.SetFold(678, "1.0.0", "node-12");
    for (const Row& r : rows) td.Add(r.key, r.m, 1);
    auto out = morvia::pack::ToBytesPack(*td.buildTagCountPack(12345, 678, 1700000000000LL));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReportBuildAndEncodeFresh)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
