// Cost of every attached probe per call under real loopback traffic, from the
// kernel's own program statistics (run_cnt, run_time_ns). Guest timings are
// emulated: compare programs with each other, not with the host.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bpf/loader.h"

using namespace morvia::bpf;

namespace {

void writeSysctl(const char* v) { std::ofstream("/proc/sys/kernel/bpf_stats_enabled") << v; }

void traffic(int rounds) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 64);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  int us = socket(AF_INET, SOCK_DGRAM, 0), uc = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in ua = a;
  ua.sin_port = 0;
  bind(us, reinterpret_cast<sockaddr*>(&ua), sizeof ua);
  len = sizeof ua;
  getsockname(us, reinterpret_cast<sockaddr*>(&ua), &len);
  char buf[512] = {};
  for (int i = 0; i < rounds; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int s = accept(l, nullptr, nullptr);
    for (int j = 0; j < 10; ++j) {
      send(c, buf, sizeof buf, 0);
      recv(s, buf, sizeof buf, MSG_WAITALL);
      sendto(uc, buf, 100, 0, reinterpret_cast<sockaddr*>(&ua), sizeof ua);
      recv(us, buf, sizeof buf, 0);
    }
    close(c);
    close(s);
  }
  close(l);
  close(us);
  close(uc);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  rlimit r{RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_MEMLOCK, &r);
  std::string old;
  std::ifstream("/proc/sys/kernel/bpf_stats_enabled") >> old;
  auto loaded = loadBPF(LoaderOptions{}, nullptr);
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message.c_str());
    return 1;
  }
  writeSysctl("1");
  traffic(rounds);
  writeSysctl(old.empty() ? "0" : old.c_str());
  std::printf("%-36s %10s %12s\n", "program", "calls", "ns/call");
  for (const char* name : kProgramNames) {
    bpf_program* p = loaded->objects->Program(name);
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (!p || bpf_obj_get_info_by_fd(bpf_program__fd(p), &info, &len) != 0 || info.run_cnt == 0) continue;
    std::printf("%-36s %10llu %12.0f\n", name, static_cast<unsigned long long>(info.run_cnt),
                static_cast<double>(info.run_time_ns) / static_cast<double>(info.run_cnt));
  }
  (void)loaded->Close();
  return 0;
}
