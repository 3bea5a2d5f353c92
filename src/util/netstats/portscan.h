// Service ports in use on the host, read from the kernel's socket tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace morvia::netstats {

inline constexpr std::uint8_t kStateListen = 0x0A;
inline constexpr std::uint8_t kStateEstablished = 0x01;

// Port to socket state (kernel TCP numbering); a listening entry is never
// overwritten by another state.
class Set {
 public:
  void Add(std::uint16_t port, std::uint8_t state);
  const std::map<std::uint16_t, std::uint8_t>& Items() const { return items_; }
  bool Contains(std::uint16_t port) const { return items_.count(port) != 0; }
  std::uint8_t State(std::uint16_t port) const;
  std::size_t Size() const { return items_.size(); }

 private:
  std::map<std::uint16_t, std::uint8_t> items_;
};

struct TCPPorts {
  std::vector<std::uint16_t> listen;
  std::vector<std::uint16_t> established;
};

// Lines of /proc/net/tcp{,6}: listening ("0A") and established ("01") ports.
TCPPorts parseProcNetTCP(std::istream& in);
// Lines of /proc/net/udp{,6}: local ports of unconnected sockets.
std::vector<std::uint16_t> parseProcNetUDP(std::istream& in);

struct ServicePorts {
  Set tcp;
  Set udp;
};

struct ScanOptions {
  bool k8s = false;
  // Root of the pod scan and of the containers' processes; empty:
  // $HOST_PROC, else /proc.
  std::string procRoot;
  // Tables of the agent's own network namespace.
  std::string hostProcRoot = "/proc";
  // Docker daemon address; empty: $DOCKER_HOST, else the default socket.
  std::string dockerHost;
  std::string containerdSocket = "/run/containerd/containerd.sock";
  // Bounds every Docker request and the containerd probe.
  std::chrono::milliseconds timeout{10};
};

// The host's own tables under procRoot/net (procRoot is usually /proc):
// sockets whose state byte is 0x0A or 0x01, in all four tables.
void hostPortScan(const std::string& procRoot, ServicePorts& out);
// The socket tables of every running Docker container, read through the
// host's /proc of the container's main process (never by running anything in
// the container). Without Docker the containerd socket is probed and closed;
// containerd yields no ports. Whether Docker answered.
bool containerPortScan(const ScanOptions& opts, ServicePorts& out);
// Every process directory under procRoot, as seen from their namespaces.
void k8sPortScan(const std::string& procRoot, ServicePorts& out);
ServicePorts ServicePortScan(const ScanOptions& opts);
// procRoot defaults to $HOST_PROC, else /proc.
ServicePorts ServicePortScan(bool k8s, const std::string& procRoot = {});

}  // namespace morvia::netstats
