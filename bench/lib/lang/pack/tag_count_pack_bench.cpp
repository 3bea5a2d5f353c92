// The minute report: a 10,240-row "npm_process_tag_data" pack with all 36
// columns and one estimator per row, built, serialised and read back.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/util/hll/hyper_log_log.h"

namespace {

using morvia::hll::HyperLogLog;
using morvia::pack::TagCountPack;
namespace value = morvia::value;

// Builds, serialises, reads and frees one large column-oriented pack, timing each stage apart and
// build plus serialise together. makeRows derives plain rows from the row index, so each run sees
// the same data; buildPack turns them into one list per column and hands the lists to a
// TagCountPack. The benchmarks make their rows outside the timing and differ in which step the
// clock covers, pausing it around work that is not being measured.
constexpr int kRows = 10240;

// Plain input for buildPack, which decides the cell types. An empty natIp becomes a null cell,
// while the other strings are written as text even when empty.
struct Row {
  std::string protocol, processType, appName, host, pod, container, cmdline, direction;
  std::string foreignIp, foreignPort, localIp, localPort, foreignPodId, foreignContainerId;
  int32_t rowCount, sendCount, recvCount;
  int64_t sendByte, recvByte;
  std::optional<HyperLogLog> hll;
  // Latencies and jitters are held in thousandths of the unit the columns carry: buildPack divides
  // them by 1000, so 9000 becomes 9.0. rto is passed on unchanged.
  uint32_t maxLat, minLat, avgLat, maxJit, minJit, avgJit, retrans, lost, rto;
  int type, natFlag;
  std::string natIp;
  int64_t id;
};

std::vector<Row> makeRows() {
  std::vector<Row> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    Row& r = rows[i];
    // Three rows in four are TCP; the 2560 UDP rows get null quality columns in buildPack.
    const bool tcp = i % 4 != 0;
    r.protocol = tcp ? "TCP" : "UDP";
    r.processType = "java";
    r.appName = "app-" + std::to_string(i % 37);
    r.host = "node-12.cluster.local";
    r.pod = "pod-" + std::to_string(i % 101);
    r.container = "container-" + std::to_string(i % 53);
    r.cmdline = i % 5 ? "" : "/usr/bin/java -jar /srv/app.jar --port=8080";
    r.direction = i % 2 ? "OUT" : "IN";
    // Splits i into two octets: row 1000 gives 10.20.3.232. Addresses stay distinct while kRows is
    // at most 65536.
    r.foreignIp = "10.20." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    r.foreignPort = std::to_string(1024 + i % 50000);
    r.localIp = "10.0.0.5";
    r.localPort = std::to_string(30000 + i % 20000);
    r.foreignPodId = i % 3 ? "" : "a1b2c3d4-e5f6-7890-abcd-ef1234567890";
    r.foreignContainerId = "";
    r.rowCount = 12;
    r.sendCount = 1000 + i;
    r.recvCount = 900 + i;
    // The LL factor makes the product 64-bit. The largest, 1500 * 11239 = 16858500, still fits the
    // 32-bit cell buildPack writes.
    r.sendByte = 1500LL * (1000 + i);
    r.recvByte = 1400LL * (900 + i);
    r.hll = morvia::hll::NewHyperLogLogInt(10);
    // Offers 1 to 20 distinct values, so cardinalities vary between rows.
    for (uint64_t k = 0; k < static_cast<uint64_t>(i % 20 + 1); ++k) r.hll->OfferLong(k * 7919 + i);
    r.maxLat = 9000, r.minLat = 100, r.avgLat = 1200, r.maxJit = 400, r.minJit = 5, r.avgJit = 60;
    r.retrans = i % 7, r.lost = i % 11, r.rto = 204000;
    r.type = 1 + i % 2;
    r.natFlag = i % 13 == 0;
    r.natIp = r.natFlag ? "172.16.0.1" : "";
    r.id = 0x12345678 + i;
  }
  return rows;
}

// The pack as the minute report builds it: one list per column, TCP quality
// columns null on UDP rows.
TagCountPack buildPack(const std::vector<Row>& rows) {
  TagCountPack p;
  p.Category = "npm_process_tag_data";
  p.Pcode = 12345;
  p.Oid = 678;
  p.Time = 1700000000000LL;
  p.Tags->PutLong("!rectype", 2);
  p.PutTag("ver", "1.0.0");
  p.PutTag("oname", "node-12");
  // The position in this array is the column's index in c. The row loop appends cells in the same
  // order, so a column must be added, moved or removed in both places.
  const char* names[] = {"protocol",
                         "process_type",
                         "app_name",
                         "host_tag",
                         "pod_name",
                         "container_name",
                         "cmdline",
                         "direction",
                         "foreign_ip",
                         "foreign_port",
                         "local_ip",
                         "local_port",
                         "foreign_pod_id",
                         "foreign_container_id",
                         "row_count",
                         "send_packet_count",
                         "recv_packet_count",
                         "send_packet_size",
                         "recv_packet_size",
                         "session_count",
                         "session_count_logbits",
                         "max_latency",
                         "min_latency",
                         "avg_latency",
                         "max_jitter",
                         "min_jitter",
                         "avg_jitter",
                         "retransmission_count",
                         "lost_count",
                         "tot_latency",
                         "tot_jitter",
                         "retransmission_timeout",
                         "type",
                         "nat_flag",
                         "nat_ip",
                         "@id"};
  std::vector<std::shared_ptr<value::ListValue>> c;
  for (size_t i = 0; i < std::size(names); ++i) {
    auto l = std::make_shared<value::ListValue>();
    // Each list gets exactly one cell per row, so reserving here avoids regrowth while the rows
    // are added.
    l->Reserve(rows.size());
    c.push_back(l);
  }
  const auto text = [](const std::string& s) { return std::make_shared<value::TextValue>(s); };
  // Narrows to 32 bits; callers must pass values that fit.
  const auto i32 = [](int64_t v) { return std::make_shared<value::IntValue>(static_cast<int32_t>(v)); };
  const auto f32 = [](double v) { return std::make_shared<value::FloatValue>(static_cast<float>(v)); };
  // One null value is fetched once and shared by the empty cells, so they need no new object of
  // their own.
  const auto& null = value::NullValue::Instance();
  for (const Row& r : rows) {
    // k has to advance by 36 in each row, whichever branches are taken: 14 texts, 5 counters, 2
    // estimator cells, 11 quality cells and 4 at the end. A skipped Add would shift the later
    // cells into the wrong columns.
    int k = 0;
    for (const std::string* s :
         {&r.protocol, &r.processType, &r.appName, &r.host, &r.pod, &r.container, &r.cmdline, &r.direction,
          &r.foreignIp, &r.foreignPort, &r.localIp, &r.localPort, &r.foreignPodId, &r.foreignContainerId}) {
      c[k++]->Add(text(*s));
    }
    c[k++]->Add(i32(r.rowCount));
    c[k++]->Add(i32(r.sendCount));
    c[k++]->Add(i32(r.recvCount));
    c[k++]->Add(i32(r.sendByte));
    c[k++]->Add(i32(r.recvByte));
    c[k++]->Add(i32(r.hll ? r.hll->Cardinality() : 0));
    // Without an estimator the cardinality is written as 0 but its bytes as null.
    if (r.hll) {
      c[k++]->Add(std::make_shared<value::BlobValue>(r.hll->GetBytes()));
    } else {
      c[k++]->Add(null);
    }
    if (r.protocol == "TCP") {
      c[k++]->Add(f32(r.maxLat / 1000.0));
      c[k++]->Add(f32(r.minLat / 1000.0));
      c[k++]->Add(f32(r.avgLat / 1000.0));
      c[k++]->Add(f32(r.maxJit / 1000.0));
      c[k++]->Add(f32(r.minJit / 1000.0));
      c[k++]->Add(f32(r.avgJit / 1000.0));
      c[k++]->Add(i32(r.retrans));
      c[k++]->Add(i32(r.lost));
      // The total is average times row count: 1200 * 12 / 1000 = 14.4. The cast comes first so
      // that the product is not computed in 32 bits.
      c[k++]->Add(f32(static_cast<double>(r.avgLat) * r.rowCount / 1000.0));
      c[k++]->Add(f32(static_cast<double>(r.avgJit) * r.rowCount / 1000.0));
      c[k++]->Add(i32(r.rto));
    } else {
      // Eleven nulls match the eleven cells of the TCP branch.
      for (int j = 0; j < 11; ++j) c[k++]->Add(null);
    }
    c[k++]->Add(text(r.type == 1 ? "SESSION" : "CLOSE_EVENT"));
    c[k++]->Add(i32(r.natFlag));
    if (r.natIp.empty()) {
      c[k++]->Add(null);
    } else {
      c[k++]->Add(text(r.natIp));
    }
    c[k++]->Add(std::make_shared<value::DecimalValue>(r.id));
  }
  // c was built from names, so both have the same length and order.
  for (size_t i = 0; i < c.size(); ++i) p.Put(names[i], c[i]);
  return p;
}

void BM_TagDataBuild(benchmark::State& state) {
  const auto rows = makeRows();
  for (auto _ : state) {
    auto p = std::make_unique<TagCountPack>(buildPack(rows));
    benchmark::DoNotOptimize(p->Size());
    state.PauseTiming();  // freeing the cells is not part of building
    p.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TagDataBuild)->Unit(benchmark::kMillisecond);

void BM_TagDataSerialise(benchmark::State& state) {
  const auto rows = makeRows();
  TagCountPack p = buildPack(rows);
  size_t bytes = 0;
  for (auto _ : state) {
    // The pack is built once and reused, so only encoding is timed; bytes keeps the last size for
    // the rate below.
    bytes = morvia::pack::ToBytesPack(p).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["pack_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TagDataSerialise)->Unit(benchmark::kMillisecond);

// The figure the minute report cares about: build and serialise together.
void BM_TagDataBuildAndSerialise(benchmark::State& state) {
  const auto rows = makeRows();
  size_t bytes = 0;
  for (auto _ : state) {
    auto p = std::make_unique<TagCountPack>(buildPack(rows));
    auto out = morvia::pack::ToBytesPack(*p);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    // Stops the clock before the pack's cells are freed; BM_TagDataFree measures that cost.
    state.PauseTiming();
    p.reset();
    out = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["pack_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TagDataBuildAndSerialise)->Unit(benchmark::kMillisecond);

void BM_TagDataRead(benchmark::State& state) {
  const auto rows = makeRows();
  TagCountPack p = buildPack(rows);
  const auto bytes = morvia::pack::ToBytesPack(p);
  for (auto _ : state) {
    // Parses the same bytes in each iteration; back is released with the clock stopped.
    auto back = morvia::pack::ToPack(bytes);
    benchmark::DoNotOptimize(back.get());
    state.PauseTiming();
    back.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_TagDataRead)->Unit(benchmark::kMillisecond);

// Freeing a received or sent pack: one object per cell.
void BM_TagDataFree(benchmark::State& state) {
  const auto rows = makeRows();
  for (auto _ : state) {
    // The reverse of the build benchmark: building is untimed and the clock covers just reset().
    state.PauseTiming();
    auto p = std::make_unique<TagCountPack>(buildPack(rows));
    state.ResumeTiming();
    p.reset();
  }
}
BENCHMARK(BM_TagDataFree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
