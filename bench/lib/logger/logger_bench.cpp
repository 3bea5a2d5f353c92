// Println cost on a real file: with a throttled id (dropped before any
// formatting) and with ids that always pass (throttle record, format, write).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/logger/logfile/file_logger.h"
#include "lib/util/dateutil/clock.h"
#include "lib/util/dateutil/server_time.h"

namespace {

namespace fs = std::filesystem;
using morvia::logfile::FileLogger;

// Times Println against a real log file in a temporary directory that both benchmarks share
// through Shared(). The logger reads its time from a manual clock, so time stands still until a
// benchmark moves it: the throttled run leaves it alone, and the unthrottled run advances it
// before each call.
struct Bench {
  fs::path home;
  std::shared_ptr<morvia::dateutil::ManualClock> clock;
  std::shared_ptr<FileLogger> log;

  Bench() {
    home = fs::temp_directory_path() / ("mv_log_bench_" + std::to_string(::getpid()));
    fs::remove_all(home);
    clock = std::make_shared<morvia::dateutil::ManualClock>(morvia::dateutil::SystemNow());
    log = morvia::logfile::NewFileLogger({morvia::logfile::WithHomePath(home.string()),
                                          morvia::logfile::WithOnameLogID("npm", "NPM-AGENT-WORKER"),
                                          morvia::logfile::WithClock(clock)});
  }
  ~Bench() {
    // Lets go of the logger before the directory holding its file is deleted.
    log.reset();
    fs::remove_all(home);
  }
};

Bench& Shared() {
  static Bench bench;  // removes its files at exit
  return bench;
}

void BM_PrintlnThrottled(benchmark::State& state) {
  Bench& b = Shared();
  // Uses up the id's first write before timing starts, so the timed calls meet an existing
  // throttle record.
  b.log->Println("keepalive", "first one is written");
  for (auto _ : state) {
    b.log->Println("keepalive", "send keepalive", 42, "to supervisor");
  }
}
BENCHMARK(BM_PrintlnThrottled)->ThreadRange(1, 2);

void BM_PrintlnUnthrottled(benchmark::State& state) {
  Bench& b = Shared();
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i)
    ids.push_back("place" + std::to_string(state.thread_index()) + "-" + std::to_string(i));
  size_t i = 0;
  for (auto _ : state) {
    b.clock->Advance(10000);  // every id is due again
    // The mask walks the 64 ids in a ring: i = 63 takes the last one and i = 64 the first again.
    b.log->Println(ids[i++ & 63], "send keepalive", 42, "to supervisor");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintlnUnthrottled)->ThreadRange(1, 2);

}  // namespace

BENCHMARK_MAIN();
