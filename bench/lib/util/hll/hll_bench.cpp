// Estimator throughput on the agent's size (1024 registers).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "lib/util/hll/hyper_log_log.h"

namespace morvia::hll {
namespace {

// Times adding to, estimating from and merging estimators made with NewHyperLogLogInt(10), where
// 2^10 gives the 1024 registers. filled() offers n values from a seeded generator, so the same
// seed and count give the same input on every run, and seeds 1 and 2 give the merges two different
// sets. The three merge benchmarks report under one counter name, which lets their rates be
// compared directly.
HyperLogLog filled(uint64_t seed, int n) {
  HyperLogLog h = *NewHyperLogLogInt(10);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < n; ++i) h.OfferLong(rng());
  return h;
}

void BM_OfferLong(benchmark::State& state) {
  HyperLogLog h = *NewHyperLogLogInt(10);
  uint64_t v = 0x9E3779B97F4A7C15ull;
  for (auto _ : state) {
    benchmark::DoNotOptimize(h.OfferLong(v));
    // The step is odd, so the sum modulo 2^64 does not repeat a value until all 2^64 have been
    // used.
    v += 0x9E3779B97F4A7C15ull;
  }
  state.counters["OfferLong/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OfferLong);

void BM_Cardinality(benchmark::State& state) {
  // The two arguments load the estimator far below and far above its 1024 registers.
  const HyperLogLog h = filled(1, static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(h.Cardinality());
  state.counters["Cardinality/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Cardinality)->Arg(100)->Arg(100000);

// In place, as the session merge folds rows.
void BM_AddAll(benchmark::State& state) {
  HyperLogLog a = filled(1, 5000);
  const HyperLogLog b = filled(2, 5000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.AddAll(b).ok());
    // Makes the compiler treat the registers as read here, so the writes of each pass are kept.
    benchmark::ClobberMemory();
  }
  state.counters["Merge/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AddAll);

// A new estimator from two, as Merge returns it.
void BM_MergeNew(benchmark::State& state) {
  const HyperLogLog a = filled(1, 5000);
  const HyperLogLog b = filled(2, 5000);
  for (auto _ : state) {
    auto m = a.Merge(b);
    benchmark::DoNotOptimize(m);
  }
  state.counters["Merge/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MergeNew);

// For comparison: the same merge register by register.
void BM_MergeByRegister(benchmark::State& state) {
  HyperLogLog a = filled(1, 5000);
  const HyperLogLog b = filled(2, 5000);
  RegisterSet rs = a.Registers();
  for (auto _ : state) {
    // Keeps the larger of each pair: 3 and 5 leave 5. From the second pass on the values stay the
    // same, while the work per pass does not shrink.
    for (int i = 0; i < rs.Count(); ++i) rs.Set(i, std::max(rs.Get(i), b.Registers().Get(i)));
    benchmark::ClobberMemory();
  }
  state.counters["Merge/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MergeByRegister);

}  // namespace
}  // namespace morvia::hll

BENCHMARK_MAIN();
