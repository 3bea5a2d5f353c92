#include "util/netstats/portscan.h"

#include "util/netstats/docker_client.h"
#include "util/procinfo/proc_fs.h"

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace morvia::netstats {
namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool parseHex(std::string_view s, std::uint64_t& v) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// "0100007F:1F90" -> port 0x1F90.
bool portOf(std::string_view addr, std::uint16_t& port) {
  auto colon = addr.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t v = 0;
  if (!parseHex(addr.substr(colon + 1), v) || v > 0xFFFF) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

// Lines may be long (64 KiB at most are kept); the header line is skipped.
template <class F>
void eachLine(std::istream& in, F&& f) {
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (line.size() > 64 * 1024) continue;
    f(std::string_view(line));
  }
}

}  // namespace

void Set::Add(std::uint16_t port, std::uint8_t state) {
  auto [it, inserted] = items_.emplace(port, state);
  if (!inserted && it->second != kStateListen) it->second = state;
}

std::uint8_t Set::State(std::uint16_t port) const {
  auto it = items_.find(port);
  return it == items_.end() ? 0 : it->second;
}

TCPPorts parseProcNetTCP(std::istream& in) {
  TCPPorts out;
  eachLine(in, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 4) return;
    bool listen = f[3] == "0A";
    if (!listen && f[3] != "01") return;
    std::uint16_t port = 0;
    if (!portOf(f[1], port)) return;
    (listen ? out.listen : out.established).push_back(port);
  });
  return out;
}

std::vector<std::uint16_t> parseProcNetUDP(std::istream& in) {
  std::vector<std::uint16_t> out;
  eachLine(in, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 3) return;
    auto colon = f[2].find(':');
    if (colon == std::string_view::npos) return;
    std::uint64_t raddr = 0, rport = 0;
    if (!parseHex(f[2].substr(0, colon), raddr) || !parseHex(f[2].substr(colon + 1), rport)) {
      // An IPv6 remote address is 32 hex digits; zero is all zeros.
      auto a = f[2].substr(0, colon);
      if (a.find_first_not_of('0') != std::string_view::npos) return;
      if (!parseHex(f[2].substr(colon + 1), rport)) return;
      raddr = 0;
    }
    if (raddr != 0 || rport != 0) return;
    std::uint16_t port = 0;
    if (!portOf(f[1], port)) return;
    out.push_back(port);
  });
  return out;
}

namespace {

// The host tables keep sockets in state 0x0A or 0x01, for UDP too.
void scanHostTable(const std::string& path, Set& set) {
  std::ifstream in(path);
  if (!in) return;
  eachLine(in, [&](std::string_view line) {
    auto f = fields(line);
    if (f.size() < 4) return;
    std::uint64_t st = 0;
    if (!parseHex(f[3], st) || (st != kStateListen && st != kStateEstablished)) return;
    std::uint16_t port = 0;
    if (!portOf(f[1], port)) return;
    set.Add(port, static_cast<std::uint8_t>(st));
  });
}

}  // namespace

void hostPortScan(const std::string& procRoot, ServicePorts& out) {
  scanHostTable(procRoot + "/net/tcp", out.tcp);
  scanHostTable(procRoot + "/net/tcp6", out.tcp);
  scanHostTable(procRoot + "/net/udp", out.udp);
  scanHostTable(procRoot + "/net/udp6", out.udp);
}

namespace {

// The four socket tables of the network namespace of the process whose
// /proc directory is dir, as the kernel writes them.
void scanProcessTables(const std::filesystem::path& dir, ServicePorts& out) {
  namespace fs = std::filesystem;
  std::error_code dec;
  for (const char* name : {"net/tcp", "net/tcp6", "net/udp", "net/udp6"}) {
    fs::path p = dir / name;
    if (!fs::exists(p, dec)) continue;
    std::ifstream in(p);
    if (!in) break;  // present but unreadable: give up on this directory
    bool tcp = std::string_view(name).substr(4, 3) == "tcp";
    if (tcp) {
      auto ports = parseProcNetTCP(in);
      for (auto port : ports.listen) out.tcp.Add(port, kStateListen);
      for (auto port : ports.established) out.tcp.Add(port, kStateEstablished);
    } else {
      for (auto port : parseProcNetUDP(in)) out.udp.Add(port, kStateListen);
    }
  }
}

}  // namespace

void k8sPortScan(const std::string& procRoot, ServicePorts& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(procRoot, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    scanProcessTables(it->path(), out);
  }
}

namespace {

// Docker's reachability is settled by the ping and the container list. Each
// container's tables are read from the host's /proc of its main process, so
// nothing runs inside a container and nothing it prints is taken for a
// table; a container that is gone or not running is skipped.
bool checkDockerRunning(const ScanOptions& opts, ServicePorts& out) {
  auto ep = ParseDockerHost(opts.dockerHost.empty() ? DockerHostFromEnv() : opts.dockerHost);
  if (!ep) return false;
  DockerClient cli(std::move(*ep), opts.timeout);
  if (!cli.NegotiateAPIVersion() || !cli.Ping()) return false;
  auto ids = cli.ContainerList();
  if (!ids) return false;
  const std::string procRoot = opts.procRoot.empty() ? procinfo::HostProc() : opts.procRoot;
  for (const auto& id : *ids) {
    auto pid = cli.ContainerPid(id);
    if (!pid) continue;
    scanProcessTables(std::filesystem::path(procRoot) / std::to_string(*pid), out);
  }
  return true;
}

}  // namespace

bool containerPortScan(const ScanOptions& opts, ServicePorts& out) {
  if (checkDockerRunning(opts, out)) return true;
  ProbeUnixSocket(opts.containerdSocket, opts.timeout);
  return false;
}

ServicePorts ServicePortScan(const ScanOptions& opts) {
  ServicePorts out;
  hostPortScan(opts.hostProcRoot, out);
  containerPortScan(opts, out);
  if (opts.k8s) k8sPortScan(opts.procRoot.empty() ? procinfo::HostProc() : opts.procRoot, out);
  return out;
}

ServicePorts ServicePortScan(bool k8s, const std::string& procRoot) {
  ScanOptions opts;
  opts.k8s = k8s;
  opts.procRoot = procRoot;
  return ServicePortScan(opts);
}

}  // namespace morvia::netstats
