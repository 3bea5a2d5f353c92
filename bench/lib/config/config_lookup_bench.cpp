// Lookups are made on every use instead of being cached, so their cost is
// what the harvest and health checks pay each time.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "lib/config/conffile/file_config.h"

namespace {

using morvia::conffile::FileConfig;
using morvia::conffile::FileConfigConfig;

// Sets up a configuration file in a temporary directory and times typed lookups against it. The
// benchmarks share one Fixture through TheFixture, which builds it on first use, so the file and
// the environment variable are in place before a timed loop starts. The keys cover a hit in the
// file, a key set only in the environment and one set in neither.
class Fixture {
 public:
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mvconfbench.XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so it needs a writable buffer; dir_
    // takes the name afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    std::ofstream out(dir_ + "/morvia.conf");
    for (int i = 0; i < 200; ++i) out << "key" << i << " = value" << i << "\n";
    out << "traceRoute = 42\n"
        << "tcpTrace = true\n"
        << "portList = 80, 443 ,8080\n";
    // Closing writes out the buffered lines before the configuration is checked.
    out.close();
    ::unsetenv("MORVIA_CONFIG_HOME");
    ::unsetenv("MORVIA_CONFIG");
    ::setenv("mv_bench_env_only", "17", 1);
    FileConfigConfig conf;
    conf.homePath = dir_;
    config_ = std::make_shared<FileConfig>(std::move(conf));
    if (!config_->Check().ok()) std::abort();
  }
  ~Fixture() { std::filesystem::remove_all(dir_); }
  FileConfig& config() { return *config_; }

 private:
  std::string dir_;
  std::shared_ptr<FileConfig> config_;
};

Fixture& TheFixture() {
  // A function-local static is initialised once even when two benchmark threads arrive together,
  // and its destructor removes the directory at normal exit.
  static Fixture f;
  return f;
}

void BM_GetValueFromFile(benchmark::State& state) {
  FileConfig& c = TheFixture().config();
  for (auto _ : state) benchmark::DoNotOptimize(c.GetValue("traceRoute"));
}
// Runs with one thread and then two on the same FileConfig, which shows the cost of sharing it.
BENCHMARK(BM_GetValueFromFile)->ThreadRange(1, 2);

void BM_GetIntFromFile(benchmark::State& state) {
  FileConfig& c = TheFixture().config();
  for (auto _ : state) benchmark::DoNotOptimize(c.GetInt("traceRoute", 0));
}
BENCHMARK(BM_GetIntFromFile);

void BM_GetBooleanFromFile(benchmark::State& state) {
  FileConfig& c = TheFixture().config();
  for (auto _ : state) benchmark::DoNotOptimize(c.GetBoolean("tcpTrace", false));
}
BENCHMARK(BM_GetBooleanFromFile);

void BM_GetIntFromEnvironment(benchmark::State& state) {
  FileConfig& c = TheFixture().config();
  for (auto _ : state) benchmark::DoNotOptimize(c.GetInt("mv_bench_env_only", 0));
}
BENCHMARK(BM_GetIntFromEnvironment);

void BM_GetIntMissingEverywhere(benchmark::State& state) {
  FileConfig& c = TheFixture().config();
  for (auto _ : state) benchmark::DoNotOptimize(c.GetInt("mv_bench_nowhere", 5));
}
BENCHMARK(BM_GetIntMissingEverywhere);

void BM_GetStringArray(benchmark::State& state) {
  FileConfig& c = TheFixture().config();
  for (auto _ : state) benchmark::DoNotOptimize(c.GetStringArray("portList", ",", ""));
}
BENCHMARK(BM_GetStringArray);

}  // namespace

BENCHMARK_MAIN();
