// Puts the probes into the running kernel: BTF choice, load, start-up map
// contents and attachments.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bpf/objects.h"

namespace morvia::logger {
class Logger;
}

namespace morvia::bpf {

inline constexpr const char* kSysBTFPath = "/sys/kernel/btf/vmlinux";

// Log lines of the loader: (log id, text). The worker hands in its logger.
using LogFn = std::function<void(std::string_view id, std::string_view text)>;
// Log lines as Println of the worker's logger.
LogFn LoggerLog(logger::Logger& lg);

// The options the loader reads from the runtime option store.
struct LoaderOptions {
  int bpfLogType = 0;
  int bpfLogLevel = 0;
  std::string portList = "*";
  std::string btfFilePath = kSysBTFPath;
  std::string kernel;  // running kernel release
  bool tcpTrace = true;
  bool udpTrace = true;
  bool k8s = false;
  // Where the kernel's own BTF is looked for; tests point it elsewhere.
  std::string sysBTFPath = kSysBTFPath;
};

// What loadBPF hands to the harvest cycle, which owns it until shutdown.
struct LoadedProbes {
  std::unique_ptr<BpfObjects> objects;
  std::vector<Link> links;  // in attachment order
  // Objects first (programs, then maps), then every attachment.
  Status Close();
};

// One row of an attachment table.
struct ProbeSpec {
  const char* symbol;
  const char* program;
  bool retprobe;
};
struct ProbeGroup {
  const char* name;
  enum class When { kAlways, kTcp, kUdp } when;
  std::vector<ProbeSpec> probes;
};
// The attachment tables in attachment order.
const std::vector<ProbeGroup>& AttachGroups();

Result<LoadedProbes> loadBPF(const LoaderOptions& opts, const LogFn& log);

// The BTF file to relocate against ("BTF File Load Error" when none fits).
Result<std::string> chooseBTF(const LoaderOptions& opts, const LogFn& log);

// Where ip6_make_skb keeps its flow descriptor on the kernel described by
// the BTF file: the argument holding the struct flowi6 pointer, or the
// argument holding the inet_cork_full with it; both 0 when unknown.
struct Ip6FlowLayout {
  int flowArg = 0;
  int corkArg = 0;
  bool known() const { return flowArg > 0 || corkArg > 0; }
};
Result<Ip6FlowLayout> ip6FlowLayout(const std::string& btfPath);

std::array<char, 32> makeConfigIntValue(std::int64_t n);

// Writes portWhiteListMap from a "*"/"80,443" list; bad pieces are logged.
void writePortWhiteList(const BpfObjects& objects, const std::string& portList, const LogFn& log);

// Seeds bindCheckMap from the host's socket tables; with first, also starts
// a new set of scanned ports.
void PortScan(const BpfObjects& objects, bool first, bool k8s, const LogFn& log);
// The ports found by the last first-time scan.
std::shared_ptr<const std::set<std::uint16_t>> ScannedPorts();

}  // namespace morvia::bpf
