#include "bpf/loader.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>

#include "lib/logger/logger.h"
#include "util/netstats/portscan.h"

namespace morvia::bpf {
namespace {

void logLine(const LogFn& log, std::string_view id, std::string_view text) {
  if (log) log(id, text);
}

std::string errText(const Error& e) { return e.message; }

bool pathExists(const std::string& p) {
  struct stat st;
  // Any answer but "not found" counts as present.
  return ::stat(p.c_str(), &st) == 0 || errno != ENOENT;
}

const std::map<std::string, std::uint32_t>& configKeys() {
  static const std::map<std::string, std::uint32_t> keys = {{"BPF_LOGTYPE", BPF_LOGTYPE},
                                                            {"BPF_LOGLEVEL", BPF_LOGLEVEL}};
  return keys;
}

std::mutex scannedMu;
std::shared_ptr<const std::set<std::uint16_t>> scanned = std::make_shared<std::set<std::uint16_t>>();

// The struct a parameter points to, or empty.
std::string pointeeStruct(const struct btf* btf, std::uint32_t typeId) {
  const struct btf_type* t = btf__type_by_id(btf, typeId);
  while (t && (btf_is_mod(t) || btf_is_typedef(t))) t = btf__type_by_id(btf, t->type);
  if (!t || !btf_is_ptr(t)) return {};
  t = btf__type_by_id(btf, t->type);
  while (t && (btf_is_mod(t) || btf_is_typedef(t))) t = btf__type_by_id(btf, t->type);
  if (!t || !btf_is_struct(t)) return {};
  const char* n = btf__name_by_offset(btf, t->name_off);
  return n ? n : "";
}

}  // namespace

LogFn LoggerLog(logger::Logger& lg) {
  return [&lg](std::string_view id, std::string_view text) { lg.Println(id, text); };
}

const std::vector<ProbeGroup>& AttachGroups() {
  using W = ProbeGroup::When;
  static const std::vector<ProbeGroup> groups = {
      {"always", W::kAlways,
       {{"inet_bind", "kprobe__inet_bind", false},
        {"inet6_bind", "kprobe__inet6_bind", false},
        {"nf_nat_ipv4_manip_pkt", "kprobe__nf_nat_ipv4_manip_pkt", false},
        {"nf_nat_ipv6_manip_pkt", "kprobe__nf_nat_ipv6_manip_pkt", false}}},
      {"tcp kprobes", W::kTcp,
       {{"inet_csk_accept", "kprobe__inet_csk_accept", false},
        {"tcp_connect", "kprobe__tcp_connect", false},
        {"tcp_finish_connect", "kprobe__tcp_finish_connect", false},
        {"tcp_set_state", "kprobe__tcp_set_state", false},
        {"tcp_sendmsg", "kprobe__tcp_sendmsg", false},
        {"tcp_recvmsg", "kprobe__tcp_recvmsg", false},
        {"tcp_close", "kprobe__tcp_close", false},
        {"inet_csk_listen_stop", "kprobe__inet_csk_listen_stop", false},
        {"inet_csk_destroy_sock", "kprobe__inet_csk_destroy_sock", false}}},
      {"tcp kretprobes", W::kTcp,
       {{"inet_csk_accept", "kretprobe__inet_csk_accept", true},
        {"tcp_connect", "kretprobe__tcp_connect", true},
        {"tcp_sendmsg", "kretprobe__tcp_sendmsg", true},
        {"tcp_recvmsg", "kretprobe__tcp_recvmsg", true},
        {"tcp_close", "kretprobe__tcp_close", true},
        {"inet_csk_destroy_sock", "kretprobe__inet_csk_destroy_sock", true}}},
      {"udp kprobes", W::kUdp,
       {{"ip_make_skb", "kprobe__ip_make_skb", false},
        {"ip6_make_skb", "kprobe__ip6_make_skb", false},
        {"udp_recvmsg", "kprobe__udp_recvmsg", false},
        {"udpv6_recvmsg", "kprobe__udpv6_recvmsg", false},
        {"skb_consume_udp", "kprobe__skb_consume_udp", false},
        {"udp_sendmsg", "kprobe__udp_sendmsg", false},
        {"udpv6_sendmsg", "kprobe__udpv6_sendmsg", false},
        {"udpv6_destroy_sock", "kprobe__udp_destroy_sock", false}}},
      {"udp kretprobes", W::kUdp,
       {{"ip_make_skb", "kretprobe__ip_make_skb", true},
        {"udp_sendmsg", "kretprobe__udp_sendmsg", true},
        {"udp_recvmsg", "kretprobe_udp_recvmsg", true},
        {"ip6_make_skb", "kretprobe__ip6_make_skb", true},
        {"udpv6_sendmsg", "kretprobe__udpv6_sendmsg", true},
        {"udpv6_recvmsg", "kretprobe_udpv6_recvmsg", true},
        {"skb_consume_udp", "kretprobe__skb_consume_udp", true}}},
  };
  return groups;
}

std::array<char, 32> makeConfigIntValue(std::int64_t n) {
  std::array<char, 32> out{};
  std::string s = std::to_string(n);
  for (std::size_t i = 0; i < s.size() && i < out.size(); ++i) out[i] = s[i];
  return out;
}

Result<std::string> chooseBTF(const LoaderOptions& opts, const LogFn& log) {
  if (pathExists(opts.sysBTFPath)) {
    logLine(log, "BTF File Check OK", opts.sysBTFPath);
    return opts.sysBTFPath;
  }
  if (opts.btfFilePath.find(opts.kernel) == std::string::npos) {
    logLine(log, "BTF File Check Fail",
            "BTF file does not match kernel version.(Kernel : " + opts.kernel + ", BTF : " + opts.btfFilePath +
                "). Please run /usr/morvia/morvia-vozi/install.sh");
    return Error{"BTF File Load Error"};
  }
  if (!pathExists(opts.btfFilePath)) {
    logLine(log, "BTF File Check Fail",
            "No such file(" + opts.sysBTFPath + " or " + opts.btfFilePath +
                "). Please run /usr/morvia/morvia-vozi/install.sh");
    return Error{"BTF File Load Error"};
  }
  logLine(log, "BTF File Check OK", opts.btfFilePath);
  return opts.btfFilePath;
}

Result<Ip6FlowLayout> ip6FlowLayout(const std::string& btfPath) {
  struct btf* btf = btf__parse(btfPath.c_str(), nullptr);
  if (!btf) return Error::FromErrno("BTF Spec Load Fail " + btfPath);
  Ip6FlowLayout layout;
  int id = btf__find_by_name_kind(btf, "ip6_make_skb", BTF_KIND_FUNC);
  if (id > 0) {
    const struct btf_type* fn = btf__type_by_id(btf, id);
    const struct btf_type* proto = fn ? btf__type_by_id(btf, fn->type) : nullptr;
    if (proto && btf_is_func_proto(proto)) {
      const struct btf_param* p = btf_params(proto);
      for (int i = 0; i < btf_vlen(proto); ++i) {
        std::string s = pointeeStruct(btf, p[i].type);
        if (s == "flowi6" && layout.flowArg == 0) layout.flowArg = i + 1;
        if (s == "inet_cork_full" && layout.corkArg == 0) layout.corkArg = i + 1;
      }
    }
  }
  btf__free(btf);
  // A flow descriptor argument wins over the cork.
  if (layout.flowArg > 0) layout.corkArg = 0;
  return layout;
}

void writePortWhiteList(const BpfObjects& objects, const std::string& portList, const LogFn& log) {
  Map m = objects.GetMap("portWhiteListMap");
  if (portList.empty()) return;
  std::size_t start = 0;
  while (start <= portList.size()) {
    std::size_t comma = portList.find(',', start);
    if (comma == std::string::npos) comma = portList.size();
    std::string piece = portList.substr(start, comma - start);
    start = comma + 1;
    std::uint16_t key = 0;
    if (piece != "*") {
      std::int64_t v = 0;
      auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
      if (r.ec != std::errc() || r.ptr != piece.data() + piece.size() || piece.empty()) {
        logLine(log, "loadBPF", "strconv.Atoi: parsing \"" + piece + "\": invalid syntax");
        continue;
      }
      key = static_cast<std::uint16_t>(v);
    }
    std::uint16_t one = 1;
    if (auto st = m.Update(key, one); !st) logLine(log, "BPF MAP Data Put", errText(st.error()));
  }
}

void PortScan(const BpfObjects& objects, bool first, bool k8s, const LogFn& log) {
  auto ports = std::make_shared<std::set<std::uint16_t>>();
  netstats::ServicePorts sp = netstats::ServicePortScan(k8s);
  Map bind = objects.GetMap("bindCheckMap");
  for (const auto& [port, state] : sp.tcp.Items()) {
    if (first) ports->insert(port);
    if (state != netstats::kStateListen) continue;
    auto key = Zeroed<bindCheckKey>();
    key.port = port;
    key.protocol = MV_PROTO_TCP;
    std::uint16_t stream = 1;
    if (auto st = bind.Update(key, stream); !st) logLine(log, "loadBPF", errText(st.error()));
  }
  for (const auto& [port, state] : sp.udp.Items()) {
    (void)state;
    if (first) ports->insert(port);
    auto key = Zeroed<bindCheckKey>();
    key.port = port;
    key.protocol = MV_PROTO_UDP;
    std::uint16_t dgram = 2;
    if (auto st = bind.Update(key, dgram); !st) logLine(log, "loadBPF", errText(st.error()));
  }
  std::lock_guard lk(scannedMu);
  scanned = std::move(ports);
}

std::shared_ptr<const std::set<std::uint16_t>> ScannedPorts() {
  std::lock_guard lk(scannedMu);
  return scanned;
}

Status LoadedProbes::Close() {
  Status st;
  if (objects) st = objects->Close();
  links.clear();
  return st;
}

Result<LoadedProbes> loadBPF(const LoaderOptions& opts, const LogFn& log) {
  auto btfPath = chooseBTF(opts, log);
  if (!btfPath) return btfPath.error();
  if (std::FILE* f = std::fopen(btfPath->c_str(), "rb")) {
    std::fclose(f);
  } else {
    auto e = Error::FromErrno("open " + *btfPath);
    logLine(log, "BTF File Open Fail", e.message);
    return e;
  }
  auto layout = ip6FlowLayout(*btfPath);
  if (!layout) {
    logLine(log, "BTF Spec Load Fail", layout.error().message);
    return layout.error();
  }

  // The kernel's own BTF is found by libbpf itself, together with the
  // module BTFs; a file given in the configuration replaces both.
  auto objects = BpfObjects::Open(*btfPath == opts.sysBTFPath && opts.sysBTFPath == kSysBTFPath ? "" : *btfPath);
  if (!objects) {
    logLine(log, "BPF Object Load", objects.error().message);
    return objects.error();
  }
  BpfObjects& obj = **objects;
  obj.SetIp6FlowLayout(layout->flowArg, layout->corkArg);
  if (!layout->known()) {
    // Reading an unknown argument as the flow would record garbage.
    logLine(log, "BPF Object Load", "ip6_make_skb flow argument not found; IPv6 UDP sends are not counted");
    (void)obj.SetAutoload("kprobe__ip6_make_skb", false);
  }
  if (auto st = obj.Load(); !st) {
    logLine(log, "BPF Object Load", st.error().message);
    return st.error();
  }

  Map config = obj.GetMap("configMap");
  (void)config.Update(configKeys().at("BPF_LOGTYPE"), makeConfigIntValue(opts.bpfLogType));
  (void)config.Update(configKeys().at("BPF_LOGLEVEL"), makeConfigIntValue(opts.bpfLogLevel));
  std::uint8_t zero = 0, one = 1;
  (void)obj.GetMap("udpSwitchIndex").Update(zero, one);
  PortScan(obj, true, opts.k8s, log);
  writePortWhiteList(obj, opts.portList, log);

  LoadedProbes out;
  for (const ProbeGroup& g : AttachGroups()) {
    if (g.when == ProbeGroup::When::kTcp && !opts.tcpTrace) continue;
    if (g.when == ProbeGroup::When::kUdp && !opts.udpTrace) continue;
    for (const ProbeSpec& p : g.probes) {
      bpf_program* prog = obj.Program(p.program);
      if (prog && !bpf_program__autoload(prog)) continue;
      auto link = AttachKprobe(prog, p.symbol, p.retprobe);
      if (!link) {
        logLine(log, p.retprobe ? "BPF Link kretprobe" : "BPF Link kprobe", link.error().message);
        continue;
      }
      out.links.push_back(std::move(*link));
    }
  }
  out.objects = std::move(*objects);
  return out;
}

}  // namespace morvia::bpf
