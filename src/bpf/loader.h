// Puts the probes into the running kernel: BTF choice, load, start-up map
// contents and attachments.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bpf/attach.h"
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

// How the probes attach: BPF trampolines (fentry/fexit) where the kernel
// runs them and kprobes elsewhere (auto), or kprobes only.
enum class AttachFlavour { kAuto, kKprobe };
// "auto" or "kprobe"; anything else is auto.
AttachFlavour ParseAttachFlavour(std::string_view text);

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
  AttachFlavour flavour = AttachFlavour::kAuto;
  // Capacities other than the object's, by map name (tests fill a map
  // with a few hundred sessions instead of ten thousand).
  std::map<std::string, std::uint32_t> mapCapacity;
  // Where the kernel's own BTF is looked for; tests point it elsewhere.
  std::string sysBTFPath = kSysBTFPath;
};

// One probed kernel function and its programs in both flavours: kprobe and
// kretprobe, or fentry and fexit over the same bodies; null where a flavour
// has nothing to do at that end (fexit sees the arguments, so the kprobe
// entries that only remember the socket have no trampoline twin).
struct ProbeSpec {
  const char* symbol;
  const char* kprobe;
  const char* kretprobe;
  const char* fentry = nullptr;
  const char* fexit = nullptr;
  // A second program of the function's trampoline kind that runs after the
  // first and does its work when the kernel skipped it.
  const char* spare = nullptr;
  bool hasTrampoline() const { return fentry || fexit; }
};
struct ProbeGroup {
  const char* name;
  enum class When { kAlways, kTcp, kUdp } when;
  std::vector<ProbeSpec> probes;
};
// The attachment tables in attachment order.
const std::vector<ProbeGroup>& AttachGroups();

// How one probed function ended up attached.
enum class Attached { kNone, kKprobe, kTrampoline };

// What loadBPF hands to the harvest cycle, which owns it until shutdown.
struct LoadedProbes {
  std::unique_ptr<BpfObjects> objects;
  std::vector<Link> links;  // in attachment order
  // Per probed function (kernel symbol) of the enabled groups.
  std::map<std::string, Attached> attached;
  // Functions with an end that could not be attached (a module not loaded
  // yet, say), tried again by RetryPending.
  struct Pending {
    const ProbeSpec* spec;
    bool entry, ret;  // the ends still missing
  };
  std::vector<Pending> pending;
  // Objects first (programs, then maps), then every attachment.
  Status Close();
};

// Attaches every probe of the enabled groups, each function in the flavour
// its loaded programs allow, falling back to kprobes per function.
void AttachProbes(LoadedProbes& probes, const LoaderOptions& opts, const LogFn& log);
// Tries the pending functions again; logs those attached now. Returns how
// many are still pending.
std::size_t RetryPending(LoadedProbes& probes, const LogFn& log);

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
