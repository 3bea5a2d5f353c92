/*
 * Finds the kernel's tick rate by trying sources in turn and stopping at the first that gives a
 * nonzero number. KernelHz feeds each configuration text to HzFromConfig and falls back to
 * MeasuredHz, which blocks its caller for 200 ms. An unreadable file becomes an empty text, which
 * gives 0 and so leads on to the next source.
 */
#include "bpf/kernel_hz.h"

#include <zlib.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace morvia::bpf {
namespace {

std::string readGzip(const char* path) {
  gzFile f = gzopen(path, "rb");
  if (!f) return {};
  std::string out;
  std::array<char, 65536> buf;
  int n;
  while ((n = gzread(f, buf.data(), buf.size())) > 0) out.append(buf.data(), static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The kernel's tick counter ("jiffies: N" in /proc/timer_list); 0 when unreadable.
unsigned long long jiffiesNow() {
  std::ifstream in("/proc/timer_list");
  std::string line;
  while (std::getline(in, line)) {
    // The 9 skips the length of "jiffies: ".
    if (line.rfind("jiffies: ", 0) == 0) return std::strtoull(line.c_str() + 9, nullptr, 10);
  }
  return 0;
}

}  // namespace

unsigned MeasuredHz() {
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  unsigned long long j0 = jiffiesNow();
  if (j0 == 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t1 = clock::now();
  unsigned long long j1 = jiffiesNow();
  double seconds = std::chrono::duration<double>(t1 - t0).count();
  // Also catches a failed second read (j1 is 0), which would wrap the unsigned subtraction below.
  if (j1 <= j0 || seconds <= 0) return 0;
  double rate = static_cast<double>(j1 - j0) / seconds;
  unsigned best = 0;
  // 50 ticks in 0.2004 s give about 249.5, so 250 wins; a tie keeps the lower rate.
  for (unsigned hz : {100u, 250u, 300u, 1000u})
    if (best == 0 || std::fabs(rate - hz) < std::fabs(rate - best)) best = hz;
  return best;
}

unsigned HzFromConfig(const std::string& config) {
  std::istringstream in(config);
  std::string line;
  while (std::getline(in, line)) {
    // The "=" keeps CONFIG_HZ_250=y from matching.
    if (line.rfind("CONFIG_HZ=", 0) == 0) return static_cast<unsigned>(std::strtoul(line.c_str() + 10, nullptr, 10));
  }
  return 0;
}

unsigned KernelHz(const std::string& release) {
  if (unsigned hz = HzFromConfig(readGzip("/proc/config.gz"))) return hz;
  if (!release.empty())
    if (unsigned hz = HzFromConfig(readFile("/boot/config-" + release))) return hz;
  return MeasuredHz();
}

}  // namespace morvia::bpf
