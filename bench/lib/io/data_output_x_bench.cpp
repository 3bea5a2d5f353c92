// Decimal and blob writes per second, into a growable and a pre-sized writer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"

namespace {

using morvia::io::Bytes;
using morvia::io::DataInputX;
using morvia::io::DataOutputX;

// Times the writer and the reader on fixed data. decimals() supplies one repeatable set of values
// for both the decimal write and read benchmarks. The write benchmarks create a writer in each
// iteration, so buffer growth falls inside the timing and can be compared with the pre-sized case.
constexpr int kValues = 4096;

// A spread over every decimal length.
std::vector<int64_t> decimals() {
  std::mt19937_64 rng(7);
  std::vector<int64_t> v(kValues);
  // The sign-keeping shift by 0 to 63 bits spreads the magnitudes: a shift of 56 leaves -128 to
  // 127, one of 63 leaves 0 or -1.
  for (auto& x : v) x = static_cast<int64_t>(rng()) >> (rng() % 64);
  return v;
}

void BM_WriteDecimal(benchmark::State& state) {
  const auto values = decimals();
  const bool preSized = state.range(0) != 0;
  for (auto _ : state) {
    DataOutputX out = preSized ? DataOutputX(kValues * 9) : DataOutputX();
    for (int64_t v : values) out.WriteDecimal(v);
    benchmark::DoNotOptimize(out.Buffer().data());
  }
  state.SetItemsProcessed(state.iterations() * kValues);
  state.SetLabel(preSized ? "pre-sized" : "growable");
}
BENCHMARK(BM_WriteDecimal)->Arg(0)->Arg(1);

void BM_WriteBlob(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool preSized = state.range(1) != 0;
  const Bytes blob(size, 0x5A);
  constexpr int kBlobs = 256;
  for (auto _ : state) {
    // Pre-sizing allows five bytes per blob on top of its content: 256 * 21 = 5376 bytes for
    // 16-byte blobs.
    DataOutputX out = preSized ? DataOutputX(kBlobs * (size + 5)) : DataOutputX();
    for (int i = 0; i < kBlobs; ++i) out.WriteBlob(blob);
    benchmark::DoNotOptimize(out.Buffer().data());
  }
  state.SetItemsProcessed(state.iterations() * kBlobs);
  state.SetBytesProcessed(state.iterations() * kBlobs * static_cast<int64_t>(size));
  state.SetLabel(preSized ? "pre-sized" : "growable");
}
BENCHMARK(BM_WriteBlob)->ArgsProduct({{16, 700, 70000}, {0, 1}});

void BM_ReadDecimal(benchmark::State& state) {
  DataOutputX out;
  for (int64_t v : decimals()) out.WriteDecimal(v);
  for (auto _ : state) {
    // A new reader starts at the front again; it may read at most the kValues decimals written
    // above.
    DataInputX in(out.Buffer());
    int64_t sum = 0;
    for (int i = 0; i < kValues; ++i) sum += in.ReadDecimal();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_ReadDecimal);

}  // namespace

BENCHMARK_MAIN();
