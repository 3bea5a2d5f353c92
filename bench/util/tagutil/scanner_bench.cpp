// ProcessScan of a cached process, of a process seen for the first time (the
// cache emptied before each scan), and of a Java process (rebuilt on every
// call, as its stored name is the jar or main class).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/logger/empty_logger.h"
#include "util/tagutil/scanner.h"

extern char** environ;

using namespace morvia;

namespace {

class Child {
 public:
  Child(std::vector<std::string> argv, const std::string& comm) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 2000 && pid_ > 0; ++i) {
      std::ifstream c("/proc/" + std::to_string(pid_) + "/comm");
      std::ifstream a("/proc/" + std::to_string(pid_) + "/cmdline");
      std::string name;
      std::getline(c, name);
      if (name == comm && a.peek() != std::char_traits<char>::eof()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

void scanLoop(benchmark::State& state, tagutil::Scanner& s, pid_t pid, bool reset) {
  logger::EmptyLogger log;
  for (auto _ : state) {
    if (reset) s.ResetCache();
    auto r = s.ProcessScan(pid, "node1", "10.0.0.1", "80", false, nullptr, log);
    benchmark::DoNotOptimize(r);
    if (!r.ok() || (*r)->Pid != pid) {
      state.SkipWithError("scan failed");
      return;
    }
  }
}

void BM_ProcessScanCached(benchmark::State& state) {
  Child c({"/bin/sleep", "600"}, "sleep");
  tagutil::Scanner s("/proc");
  scanLoop(state, s, c.Pid(), false);
}
BENCHMARK(BM_ProcessScanCached);

void BM_ProcessScanNew(benchmark::State& state) {
  Child c({"/bin/sleep", "600"}, "sleep");
  tagutil::Scanner s("/proc");
  s.SetTagRegex({"nginx", "redis", "sleep"});
  scanLoop(state, s, c.Pid(), true);
}
BENCHMARK(BM_ProcessScanNew);

#ifdef JAVA_BIN
void BM_ProcessScanJava(benchmark::State& state) {
  // A single-file program keeps the JVM alive without a build step; the
  // class path option makes the file the Java name.
  char tmpl[] = "/tmp/mv_bench_java_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/Sleep.java")
      << "public class Sleep { public static void main(String[] a) throws Exception { Thread.sleep(600000); } }\n";
  {
    Child c({JAVA_BIN, "-Xmx32m", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-Dapp=bench", "-cp", dir,
             dir + "/Sleep.java"},
            "java");
    tagutil::Scanner s("/proc");
    scanLoop(state, s, c.Pid(), false);
  }
  std::remove((dir + "/Sleep.java").c_str());
  rmdir(dir.c_str());
}
BENCHMARK(BM_ProcessScanJava);
#endif

}  // namespace

BENCHMARK_MAIN();
