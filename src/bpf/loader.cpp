/*
 * Loads the eBPF object and hooks its programs to kernel functions, through trampolines
 * (fentry/fexit) where the kernel takes them and kprobes elsewhere. loadBPF runs the whole
 * sequence: choose the BTF, open the object, set its constants, map sizes and autoload flags, load
 * it, fill its maps, attach. The table in AttachGroups serves both sides of the load, first to
 * choose trampoline programs and then to attach them. Functions that could not be fully attached
 * wait in LoadedProbes::pending, which points into that table, until RetryPending gets them. The
 * scanned ports are shared through a pointer guarded by a mutex.
 */
#include "bpf/loader.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "bpf/kernel_hz.h"
#include "lib/logger/logger.h"
#include "util/netstats/portscan.h"

namespace morvia::bpf {
namespace {

// An empty LogFn is allowed and means silence; RetryPending relies on this when it passes nullptr
// down.
void logLine(const LogFn& log, std::string_view id, std::string_view text) {
  if (log) log(id, text);
}

std::string errText(const Error& e) { return e.message; }

// A path that stat may not look at, say with EACCES, passes here; loadBPF then finds out by
// opening it.
bool pathExists(const std::string& p) {
  struct stat st;
  // Any answer but "not found" counts as present.
  return ::stat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// loadBPF looks names up with at(), which throws on a name that is not in this table.
const std::map<std::string, std::uint32_t>& configKeys() {
  static const std::map<std::string, std::uint32_t> keys = {{"BPF_LOGTYPE", BPF_LOGTYPE},
                                                            {"BPF_LOGLEVEL", BPF_LOGLEVEL}};
  return keys;
}

// Guards the pointer only. The set behind it is const and gets replaced whole, so a reader may go
// on using its copy without the lock. It starts as an empty set, not null, so ScannedPorts can be
// dereferenced before any scan has run.
std::mutex scannedMu;
std::shared_ptr<const std::set<std::uint16_t>> scanned = std::make_shared<std::set<std::uint16_t>>();

// The struct a parameter points to, or empty.
std::string pointeeStruct(const struct btf* btf, std::uint32_t typeId) {
  // Qualifiers and typedefs are peeled off twice, around the pointer and around what it points to,
  // so a `const struct flowi6 *` still gives "flowi6". A pointer to anything but a struct or union
  // gives an empty name.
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

// The returned function holds a reference, so the logger must outlive every copy of it.
LogFn LoggerLog(logger::Logger& lg) {
  return [&lg](std::string_view id, std::string_view text) { lg.Println(id, text); };
}

// Each row holds the kernel symbol, then the names of the kprobe, kretprobe, fentry, fexit and
// spare programs; null or left out means there is none. An fexit program sees both the arguments
// and the return value, so it can stand in for a kprobe and kretprobe pair. Program names can't be
// built from the symbol: udpv6_destroy_sock uses kprobe__udp_destroy_sock.
const std::vector<ProbeGroup>& AttachGroups() {
  using W = ProbeGroup::When;
  // Must stay static: LoadedProbes::Pending keeps pointers to these rows between retries.
  static const std::vector<ProbeGroup> groups = {
      {"always", W::kAlways,
       // A bind marks its port for good only when it succeeds; the socket
       // holds it until its release.
       {{"inet_bind", "kprobe__inet_bind", "kretprobe__inet_bind", "fentry__inet_bind", "fexit__inet_bind"},
        {"inet6_bind", "kprobe__inet6_bind", "kretprobe__inet6_bind", "fentry__inet6_bind", "fexit__inet6_bind"},
        {"inet_release", "kprobe__inet_release", nullptr, "fentry__inet_release"},
        {"nf_nat_ipv4_manip_pkt", "kprobe__nf_nat_ipv4_manip_pkt", nullptr, "fentry__nf_nat_ipv4_manip_pkt"},
        {"nf_nat_ipv6_manip_pkt", "kprobe__nf_nat_ipv6_manip_pkt", nullptr, "fentry__nf_nat_ipv6_manip_pkt"}}},
      {"tcp", W::kTcp,
       {{"inet_csk_accept", "kprobe__inet_csk_accept", "kretprobe__inet_csk_accept", nullptr,
         "fexit__inet_csk_accept", "fexit__inet_csk_accept_spare"},
        {"tcp_connect", "kprobe__tcp_connect", "kretprobe__tcp_connect", nullptr, "fexit__tcp_connect",
         "fexit__tcp_connect_spare"},
        {"tcp_finish_connect", "kprobe__tcp_finish_connect", nullptr, "fentry__tcp_finish_connect"},
        {"tcp_set_state", "kprobe__tcp_set_state", nullptr, "fentry__tcp_set_state", nullptr,
         "fentry__tcp_set_state_spare"},
        {"tcp_sendmsg", "kprobe__tcp_sendmsg", "kretprobe__tcp_sendmsg", nullptr, "fexit__tcp_sendmsg",
         "fexit__tcp_sendmsg_spare"},
        {"tcp_recvmsg", "kprobe__tcp_recvmsg", "kretprobe__tcp_recvmsg", nullptr, "fexit__tcp_recvmsg",
         "fexit__tcp_recvmsg_spare"},
        {"tcp_close", "kprobe__tcp_close", "kretprobe__tcp_close", nullptr, "fexit__tcp_close",
         "fexit__tcp_close_spare"},
        {"inet_csk_listen_stop", "kprobe__inet_csk_listen_stop", nullptr, "fentry__inet_csk_listen_stop"},
        // The socket may be freed by the time the destroy returns: the work
        // is done at the entry.
        {"inet_csk_destroy_sock", "kprobe__inet_csk_destroy_sock", "kretprobe__inet_csk_destroy_sock",
         "fentry__inet_csk_destroy_sock", nullptr, "fentry__inet_csk_destroy_sock_spare"}}},
      {"udp", W::kUdp,
       {{"ip_make_skb", "kprobe__ip_make_skb", "kretprobe__ip_make_skb", "fentry__ip_make_skb", nullptr,
         "fentry__ip_make_skb_spare"},
        {"ip6_make_skb", "kprobe__ip6_make_skb", "kretprobe__ip6_make_skb", "fentry__ip6_make_skb", nullptr,
         "fentry__ip6_make_skb_spare"},
        // Receives count where the datagram is consumed (its length is the
        // call's return), so a call waiting when the probes attached counts.
        {"skb_consume_udp", "kprobe__skb_consume_udp", "kretprobe__skb_consume_udp", "fentry__skb_consume_udp",
         nullptr, "fentry__skb_consume_udp_spare"},
        {"udp_sendmsg", "kprobe__udp_sendmsg", "kretprobe__udp_sendmsg", nullptr, "fexit__udp_sendmsg",
         "fexit__udp_sendmsg_spare"},
        {"udpv6_sendmsg", "kprobe__udpv6_sendmsg", "kretprobe__udpv6_sendmsg", nullptr, "fexit__udpv6_sendmsg",
         "fexit__udpv6_sendmsg_spare"},
        {"udpv6_destroy_sock", "kprobe__udp_destroy_sock", nullptr, "fentry__udp_destroy_sock"}}},
  };
  return groups;
}

// Only the exact text "kprobe" forces kprobes; an empty or unknown text gives kAuto.
AttachFlavour ParseAttachFlavour(std::string_view text) {
  return text == "kprobe" ? AttachFlavour::kKprobe : AttachFlavour::kAuto;
}

// Decimal text padded with zero bytes: 10 becomes '1', '0' and 30 zeros. The longest 64-bit value
// takes 20 characters, so a terminating zero always remains.
std::array<char, 32> makeConfigIntValue(std::int64_t n) {
  std::array<char, 32> out{};
  std::string s = std::to_string(n);
  for (std::size_t i = 0; i < s.size() && i < out.size(); ++i) out[i] = s[i];
  return out;
}

// The system BTF wins whenever it is present. loadBPF compares the returned path with
// opts.sysBTFPath to tell which one was taken, so the path must come back unchanged.
Result<std::string> chooseBTF(const LoaderOptions& opts, const LogFn& log) {
  if (pathExists(opts.sysBTFPath)) {
    logLine(log, "BTF File Check OK", opts.sysBTFPath);
    return opts.sysBTFPath;
  }
  // A plain substring test on the path, made before the existence test, so a file named for
  // another kernel is reported as a mismatch even when it is missing as well.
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

// Argument positions count from 1, and 0 means not found. Only BTF that can't be parsed is an
// error; when ip6_make_skb or its argument is missing, the layout comes back without a position
// and loadBPF turns the kprobe off.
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
        // The first match is kept. With flowi6 behind the third parameter, i is 2 and flowArg
        // becomes 3.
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

// Takes a comma-separated list and writes one key per piece, with "*" stored as key 0: "80,*,443"
// gives the keys 80, 0 and 443. A bad piece or a failed update is logged and the rest still goes
// in.
void writePortWhiteList(const BpfObjects& objects, const std::string& portList, const LogFn& log) {
  Map m = objects.GetMap("portWhiteListMap");
  if (portList.empty()) return;
  std::size_t start = 0;
  // The <= lets the piece after a trailing comma be seen: "80," gives "80" and then an empty
  // piece, which is logged as invalid.
  while (start <= portList.size()) {
    std::size_t comma = portList.find(',', start);
    if (comma == std::string::npos) comma = portList.size();
    std::string piece = portList.substr(start, comma - start);
    // Moves on before the piece is parsed, so the continue below can't loop on the same piece.
    start = comma + 1;
    std::uint16_t key = 0;
    if (piece != "*") {
      std::int64_t v = 0;
      auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v, 10);
      // from_chars stops quietly at the first character that is not a digit; the pointer test is
      // what refuses "80a".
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
    // The kernel compares map keys as raw bytes, so any padding has to be zero for a lookup to
    // match.
    auto key = Zeroed<bindCheckKey>();
    key.port = port;
    key.protocol = MV_PROTO_TCP;
    // The value tells the socket type: 1 for stream here, 2 for datagram in the UDP loop.
    std::uint16_t stream = 1;
    if (auto st = bind.Update(key, stream); !st) logLine(log, "loadBPF", errText(st.error()));
  }
  // UDP has no listening state to filter on, so each port found goes into the map.
  for (const auto& [port, state] : sp.udp.Items()) {
    (void)state;
    if (first) ports->insert(port);
    auto key = Zeroed<bindCheckKey>();
    key.port = port;
    key.protocol = MV_PROTO_UDP;
    std::uint16_t dgram = 2;
    if (auto st = bind.Update(key, dgram); !st) logLine(log, "loadBPF", errText(st.error()));
  }
  // Taken only for the swap; the scan and the map updates above run without it.
  std::lock_guard lk(scannedMu);
  scanned = std::move(ports);
}

std::shared_ptr<const std::set<std::uint16_t>> ScannedPorts() {
  std::lock_guard lk(scannedMu);
  return scanned;
}

// The links are dropped even when closing the objects fails, and that failure is still returned.
Status LoadedProbes::Close() {
  Status st;
  if (objects) st = objects->Close();
  links.clear();
  return st;
}

namespace {

// kAlways matches neither test and so is always on. chooseTrampolines and AttachProbes must share
// this test, so that the programs turned on before the load are the ones attached after it.
bool groupEnabled(const ProbeGroup& g, const LoaderOptions& o) {
  return !((g.when == ProbeGroup::When::kTcp && !o.tcpTrace) || (g.when == ProbeGroup::When::kUdp && !o.udpTrace));
}

// The argument count of each named function in the running kernel's BTF
// (vmlinux, then the loaded modules); functions not there are left out.
std::map<std::string, int> kernelFunctionArgs(const std::vector<std::string>& names) {
  std::map<std::string, int> out;
  struct btf* vmlinux = btf__load_vmlinux_btf();
  // An empty result makes chooseTrampolines stay with kprobes.
  if (!vmlinux) return out;
  auto lookup = [&out](const struct btf* btf, const std::string& name) {
    int id = btf__find_by_name_kind(btf, name.c_str(), BTF_KIND_FUNC);
    const struct btf_type* fn = id > 0 ? btf__type_by_id(btf, id) : nullptr;
    const struct btf_type* proto = fn ? btf__type_by_id(btf, fn->type) : nullptr;
    if (proto && btf_is_func_proto(proto)) out[name] = btf_vlen(proto);
  };
  for (const auto& n : names) lookup(vmlinux, n);
  // Modules are parsed only while some name is still missing from vmlinux. If the directory can't
  // be opened, ec takes the error and the loop has nothing to visit.
  if (out.size() < names.size()) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/kernel/btf", ec)) {
      if (entry.path().filename() == "vmlinux") continue;
      // Module BTF is split: its type ids continue those of vmlinux, so it can't be read without
      // that base.
      struct btf* mod = btf__parse_split(entry.path().c_str(), vmlinux);
      if (!mod) continue;
      for (const auto& n : names)
        if (!out.count(n)) lookup(mod, n);
      btf__free(mod);
    }
  }
  // Freed last, since each module BTF refers to it.
  btf__free(vmlinux);
  return out;
}

// An empty list shows as "-", which keeps the summary lines readable.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s.empty() ? "-" : s;
}

// Turns on, before the load, the trampoline programs of the functions that
// can take them: the kernel runs trampolines (a trial attach says so) and
// the function is in its BTF. Returns whether any was turned on.
bool chooseTrampolines(BpfObjects& obj, const LoaderOptions& opts, bool kernelBTF, const LogFn& log) {
  if (opts.flavour == AttachFlavour::kKprobe) {
    logLine(log, "BPF Trampoline", "kprobes only (probeAttach=kprobe)");
    return false;
  }
  if (!kernelBTF) {
    logLine(log, "BPF Trampoline", "kprobes only: the kernel has no BTF of its own");
    return false;
  }
  std::vector<std::string> names;
  for (const ProbeGroup& g : AttachGroups())
    if (groupEnabled(g, opts))
      for (const ProbeSpec& p : g.probes)
        if (p.hasTrampoline()) names.push_back(p.symbol);
  auto args = kernelFunctionArgs(names);
  // One function stands for the kernel's support as a whole: the first by name, as args is a
  // sorted map.
  Status trial = args.empty() ? Status(Error{"no probed function in the kernel's BTF"})
                              : TrampolineTrial(args.begin()->first);
  if (!trial) {
    logLine(log, "BPF Trampoline", "kprobes only: " + trial.error().message);
    return false;
  }
  bool any = false;
  for (const ProbeGroup& g : AttachGroups()) {
    if (!groupEnabled(g, opts)) continue;
    for (const ProbeSpec& p : g.probes) {
      auto it = args.find(p.symbol);
      // Without the kprobe twin (an unknown ip6_make_skb layout) the body has
      // nothing sound to read either.
      bpf_program* twin = obj.Program(p.kprobe);
      if (!p.hasTrampoline() || it == args.end() || (twin && !bpf_program__autoload(twin))) continue;
      // In an fexit context the return value comes after the arguments, at index 4 for a function
      // with four, so the program is given the count from the running kernel. If it can't be set,
      // the function's other trampoline programs stay off too.
      if (p.fexit && !obj.SetRodata(std::string("fexitArgs_") + p.symbol, static_cast<std::uint32_t>(it->second)))
        continue;
      // SetAutoload stands left of the || so that it still runs once `any` is true.
      for (const char* prog : {p.fentry, p.fexit, p.spare})
        if (prog) any = obj.SetAutoload(prog, true).ok() || any;
    }
  }
  return any;
}

// libbpf gives a negative descriptor for a program that was not loaded, such as one whose autoload
// was off.
bool isLoaded(const BpfObjects& obj, const char* program) {
  bpf_program* p = program ? obj.Program(program) : nullptr;
  return p && bpf_program__fd(p) >= 0;
}

// Attaches one end of a function in the kprobe flavour. A return probe asks
// for kRetprobeInstances instances and falls back to the kernel's default.
Result<Link> attachKprobeEnd(const BpfObjects& obj, const ProbeSpec& p, bool ret, const LogFn& log) {
  // attachEnd calls this only for an end marked missing, and AttachProbes marks an end only when
  // the table names a program for it.
  bpf_program* prog = obj.Program(ret ? p.kretprobe : p.kprobe);
  if (!ret) return AttachKprobe(prog, p.symbol, false);
  auto link = AttachKretprobe(prog, p.symbol, kRetprobeInstances);
  // Only ENOENT leads to the plain return probe; any other error goes back as it is. If the plain
  // one fails too, its error is the one returned.
  if (link || link.error().code != ENOENT || !bpf_program__autoload(prog)) return link;
  auto plain = AttachKprobe(prog, p.symbol, true);
  if (plain)
    logLine(log, "BPF Retprobe Instances",
            link.error().message + "; return probes keep the kernel's default number of instances");
  return plain;
}

// Attaches the function's trampoline programs, all or none.
Status attachTrampolines(const BpfObjects& obj, const ProbeSpec& p, std::vector<Link>& links, const LogFn& log) {
  // Links gather here first, so a failure part way drops those already made and leaves `links`
  // untouched for the kprobe fallback.
  std::vector<Link> made;
  // The spare before its first: the kernel runs the programs of a function
  // latest attached first, and the spare is to run after its first.
  for (const char* prog : {p.spare, p.fentry, p.fexit}) {
    if (!prog) continue;
    auto link = AttachTrampoline(obj.Program(prog));
    if (!link) {
      // A spare counts as an entry program when the function has an fentry, else as an exit one;
      // this only picks the log label.
      const bool entry = prog == p.fentry || (prog == p.spare && p.fentry);
      logLine(log, entry ? "BPF Link fentry" : "BPF Link fexit",
              link.error().message + "; kprobes for " + p.symbol);
      return link.error();
    }
    made.push_back(std::move(*link));
  }
  for (auto& l : made) links.push_back(std::move(l));
  return Status::Ok();
}

// Attaches one missing kprobe end of a function; false when it failed
// (logged unless quiet).
bool attachEnd(LoadedProbes& probes, LoadedProbes::Pending& pend, bool ret, const LogFn& log, bool quiet) {
  // A reference into pend: clearing it below records that this end is done, so a retry skips it.
  // An end that was never wanted counts as success.
  bool& missing = ret ? pend.ret : pend.entry;
  if (!missing) return true;
  auto link = attachKprobeEnd(*probes.objects, *pend.spec, ret, log);
  if (!link) {
    if (!quiet) logLine(log, ret ? "BPF Link kretprobe" : "BPF Link kprobe", link.error().message);
    return false;
  }
  probes.links.push_back(std::move(*link));
  // Set as soon as one end is on, which keeps RetryPending from adding trampolines to a function
  // that already has a kprobe.
  probes.attached[pend.spec->symbol] = Attached::kKprobe;
  missing = false;
  return true;
}

}  // namespace

void AttachProbes(LoadedProbes& probes, const LoaderOptions& opts, const LogFn& log) {
  const BpfObjects& obj = *probes.objects;
  // A program whose autoload was turned off is not wanted, so it never reaches the pending list.
  auto wanted = [&obj](const char* prog) {
    bpf_program* p = prog ? obj.Program(prog) : nullptr;
    return p && bpf_program__autoload(p);
  };
  for (const ProbeGroup& g : AttachGroups()) {
    if (!groupEnabled(g, opts)) continue;
    // Trampolines and entries first, then the return probes, as the kprobe
    // tables always went.
    std::vector<LoadedProbes::Pending> kprobeEnds;
    for (const ProbeSpec& p : g.probes) {
      // Set before any attempt, so a function where everything fails still shows up in the
      // summary.
      probes.attached[p.symbol] = Attached::kNone;
      // A failed trampoline attach is not final: the function falls through to its kprobe ends.
      if (isLoaded(obj, p.fentry) || isLoaded(obj, p.fexit)) {
        if (attachTrampolines(obj, p, probes.links, log)) {
          probes.attached[p.symbol] = Attached::kTrampoline;
          continue;
        }
      }
      kprobeEnds.push_back({&p, wanted(p.kprobe), wanted(p.kretprobe)});
    }
    // For functions A and B the order is A entry, B entry, A return, B return.
    for (bool ret : {false, true})
      for (auto& pend : kprobeEnds) (void)attachEnd(probes, pend, ret, log, false);
    // Kept if either end is missing, with flags saying which.
    for (auto& pend : kprobeEnds)
      if (pend.entry || pend.ret) probes.pending.push_back(pend);
  }
  // A function with just one of its two ends attached is listed under kprobe.
  std::vector<std::string> tramp, kprobe, none;
  for (const auto& [sym, how] : probes.attached)
    (how == Attached::kTrampoline ? tramp : how == Attached::kKprobe ? kprobe : none).push_back(sym);
  logLine(log, "BPF Attach",
          "fentry/fexit: " + joined(tramp) + "; kprobe: " + joined(kprobe) + "; not attached: " + joined(none));
}

// Returns how many functions are still not fully attached, so 0 means no further call is needed.
// Failures here are silent; only successes are logged.
std::size_t RetryPending(LoadedProbes& probes, const LogFn& log) {
  if (!probes.objects) return 0;
  std::vector<std::string> now;
  std::vector<LoadedProbes::Pending> still;
  for (auto& pend : probes.pending) {
    const ProbeSpec& p = *pend.spec;
    // Trampolines are tried only while nothing is attached; next to an existing kprobe, both would
    // run for the same call.
    bool whole = probes.attached[p.symbol] == Attached::kNone;
    if (whole && (isLoaded(*probes.objects, p.fentry) || isLoaded(*probes.objects, p.fexit)) &&
        attachTrampolines(*probes.objects, p, probes.links, nullptr)) {
      probes.attached[p.symbol] = Attached::kTrampoline;
      now.push_back(std::string(p.symbol) + " (fentry/fexit)");
      continue;
    }
    // Held in a variable so that the return end is tried even when the entry end fails.
    bool entry = attachEnd(probes, pend, false, log, true);
    if (attachEnd(probes, pend, true, log, true) && entry) {
      now.push_back(std::string(p.symbol) + " (kprobe)");
      continue;
    }
    still.push_back(pend);
  }
  // Replaced only after the loop, which holds references into the old list.
  probes.pending = std::move(still);
  if (!now.empty()) logLine(log, "BPF Link retry", "attached now: " + joined(now));
  return probes.pending.size();
}

// Gives an error if the BTF or the load fails. A probe that can't be attached is no error: it
// stays in the result's pending list.
Result<LoadedProbes> loadBPF(const LoaderOptions& opts, const LogFn& log) {
  auto btfPath = chooseBTF(opts, log);
  if (!btfPath) return btfPath.error();
  // Opened only to prove it readable, as chooseBTF also accepts a path it could not examine.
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
  RemoveStaleTraceEvents();

  // The kernel's own BTF is found by libbpf itself, together with the
  // module BTFs; a file given in the configuration replaces both.
  const bool kernelBTF = *btfPath == opts.sysBTFPath && opts.sysBTFPath == kSysBTFPath;
  // Worked out once, outside `open`, because it may sleep for 200 ms and `open` may run twice.
  const unsigned hz = KernelHz(opts.kernel);
  if (hz == 0) logLine(log, "BPF Object Load", "kernel tick rate unknown; retransmission timeouts assume 250 Hz");
  bool triedTrampolines = false;
  // Builds a new object on each call: constants, map sizes and autoload flags can only be set
  // before the load, so a second try has to start over.
  auto open = [&](bool trampolines) -> Result<std::unique_ptr<BpfObjects>> {
    auto objects = BpfObjects::Open(kernelBTF ? "" : *btfPath);
    if (!objects) return objects;
    BpfObjects& obj = **objects;
    obj.SetIp6FlowLayout(layout->flowArg, layout->corkArg);
    if (hz) (void)obj.SetRodata("kernelHz", hz);
    for (const auto& [name, n] : opts.mapCapacity)
      if (auto st = obj.SetMaxEntries(name, n); !st) return st.error();
    if (!layout->known()) {
      // Reading an unknown argument as the flow would record garbage.
      logLine(log, "BPF Object Load", "ip6_make_skb flow argument not found; IPv6 UDP sends are not counted");
      (void)obj.SetAutoload("kprobe__ip6_make_skb", false);
    }
    // Has to follow the block above: chooseTrampolines reads the autoload flag of
    // kprobe__ip6_make_skb to decide whether its trampoline may be used.
    if (trampolines) triedTrampolines = chooseTrampolines(obj, opts, kernelBTF, log);
    if (auto st = obj.Load(); !st) return st.error();
    return objects;
  };
  auto objects = open(true);
  // Without trampolines turned on, a second open would only repeat the same load, so the first
  // error stands.
  if (!objects && triedTrampolines) {
    // One refused trampoline program fails them all: kprobes instead.
    logLine(log, "BPF Trampoline", "kprobes only: " + objects.error().message);
    objects = open(false);
  }
  if (!objects) {
    logLine(log, "BPF Object Load", objects.error().message);
    return objects.error();
  }
  // Stays valid after the move into `out`, which hands over the pointer and not the object.
  BpfObjects& obj = **objects;

  // The maps are filled before AttachProbes, so the first event already finds its settings and
  // ports.
  Map config = obj.GetMap("configMap");
  (void)config.Update(configKeys().at("BPF_LOGTYPE"), makeConfigIntValue(opts.bpfLogType));
  (void)config.Update(configKeys().at("BPF_LOGLEVEL"), makeConfigIntValue(opts.bpfLogLevel));
  std::uint8_t zero = 0, one = 1;
  (void)obj.GetMap("udpSwitchIndex").Update(zero, one);
  // Sockets bound before the probes attach never pass through the bind hooks; the scan is what
  // puts their ports in the map.
  PortScan(obj, true, opts.k8s, log);
  writePortWhiteList(obj, opts.portList, log);

  LoadedProbes out;
  out.objects = std::move(*objects);
  AttachProbes(out, opts, log);
  return out;
}

}  // namespace morvia::bpf
