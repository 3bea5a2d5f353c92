/*
 * Puts loaded BPF programs on kernel functions and hands each attachment back as a Link whose end
 * undoes it. Plain kprobes and trampolines go straight through libbpf; a return probe with a
 * chosen instance count is first written to kprobe_events as a named event, then opened as a perf
 * event and bound to the program. Such an event outlives the process that made it, so its name
 * carries the pid, by which RemoveStaleTraceEvents finds those whose owner is gone.
 */
#include "bpf/attach.h"

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>

#include "lib/util/fd/unique_fd.h"

namespace morvia::bpf {
namespace {

// Probe events of this program live in their own group of the tracing file
// system, named p<pid>_<n>_<symbol>.
constexpr const char* kEventGroup = "morvia";

std::string tracingDir() {
  for (const char* d : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
    struct stat st;
    // Tests for the file, not the directory, since a mount point can exist with nothing mounted on
    // it; an empty result means neither place has it.
    if (::stat((std::string(d) + "/kprobe_events").c_str(), &st) == 0) return d;
  }
  return {};
}

// Appends one command to kprobe_events (never truncating: that would remove
// every other tool's probes).
Status writeKprobeEvents(const std::string& dir, const std::string& cmd) {
  fd::UniqueFd f(::open((dir + "/kprobe_events").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!f) return Error::FromErrno("open " + dir + "/kprobe_events");
  if (::write(f.Get(), cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size()))
    return Error::FromErrno("kprobe_events \"" + cmd + "\"");
  return Status::Ok();
}

// With pid 123, the first call for tcp_recvmsg gives p123_0_tcp_recvmsg; a dot in a symbol becomes
// an underscore. The serial keeps two probes on one symbol apart, and as pid and serial come
// first, the cut to 63 characters shortens only the symbol.
std::string eventName(const std::string& symbol) {
  static std::atomic<unsigned> serial{0};
  std::string name = "p" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + "_";
  for (char c : symbol) name += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name.substr(0, 63);
}

void removeEvent(const std::string& event) {
  std::string dir = tracingDir();
  if (!dir.empty()) (void)writeKprobeEvents(dir, "-:" + event + "\n");
}

int perfEventOpen(perf_event_attr* attr) {
  // Pid -1 with CPU 0 is enough: a program bound to a trace event runs on whichever CPU hits the
  // probe.
  return static_cast<int>(::syscall(__NR_perf_event_open, attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC));
}

}  // namespace

// The source is emptied by hand, as a moved-from string may keep its text and its destructor would
// then remove the event now owned here.
Link::Link(Link&& o) noexcept : l_(o.l_), traceEvent_(std::move(o.traceEvent_)) {
  o.l_ = nullptr;
  o.traceEvent_.clear();
}

Link& Link::operator=(Link&& o) noexcept {
  if (this != &o) {
    reset();
    l_ = o.l_;
    traceEvent_ = std::move(o.traceEvent_);
    o.l_ = nullptr;
    o.traceEvent_.clear();
  }
  return *this;
}

void Link::reset() {
  if (l_) bpf_link__destroy(l_);
  l_ = nullptr;
  // The event can go only once no perf event uses it.
  if (!traceEvent_.empty()) removeEvent(traceEvent_);
  traceEvent_.clear();
}

Result<Link> AttachKprobe(bpf_program* prog, const std::string& symbol, bool retprobe) {
  if (!prog) return Error{"no program for " + symbol, ENOENT};
  bpf_link* l = bpf_program__attach_kprobe(prog, retprobe, symbol.c_str());
  if (!l) return Error::FromErrno(std::string(retprobe ? "kretprobe " : "kprobe ") + symbol);
  return Link(l);
}

Result<Link> AttachKretprobe(bpf_program* prog, const std::string& symbol, int instances) {
  if (!prog) return Error{"no program for " + symbol, ENOENT};
  const std::string dir = tracingDir();
  if (dir.empty()) return Error{"kretprobe " + symbol + ": no kprobe_events in the tracing file system", ENOENT};
  const std::string name = eventName(symbol);
  const std::string event = std::string(kEventGroup) + "/" + name;
  if (auto st = writeKprobeEvents(dir, "r" + std::to_string(instances) + ":" + event + " " + symbol + "\n"); !st)
    return Error{"kretprobe " + symbol + ": " + st.error().message, st.error().code};
  // Failures after the event is written go through here, or the event would stay behind. The Error
  // is built before the call, so the removal's own system calls can't disturb the errno it holds.
  auto fail = [&event](Error e) {
    removeEvent(event);
    return e;
  };
  std::ifstream idFile(dir + "/events/" + event + "/id");
  unsigned long long id = 0;
  if (!(idFile >> id)) return fail(Error{"kretprobe " + symbol + ": no id for event " + event, ENOENT});
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.config = id;
  attr.sample_period = 1;
  attr.wakeup_events = 1;
  int pfd = perfEventOpen(&attr);
  if (pfd < 0) return fail(Error::FromErrno("kretprobe " + symbol + ": perf_event_open"));
  bpf_link* l = bpf_program__attach_perf_event(prog, pfd);
  if (!l) {
    // Saved first because close may change errno; with no link made, the descriptor is still ours
    // to close.
    int err = errno;
    ::close(pfd);
    return fail(Error::FromErrno("kretprobe " + symbol, err));
  }
  // The perf link closes its perf event descriptor when it is destroyed.
  return Link(l, event);
}

Result<Link> AttachTrampoline(bpf_program* prog) {
  if (!prog) return Error{"no program", ENOENT};
  bpf_link* l = bpf_program__attach_trace(prog);
  if (!l) return Error::FromErrno(std::string("trampoline ") + bpf_program__name(prog));
  return Link(l);
}

Status TrampolineTrial(const std::string& symbol) {
  struct btf* vmlinux = btf__load_vmlinux_btf();
  if (!vmlinux) return Error::FromErrno("no kernel BTF");
  int id = btf__find_by_name_kind(vmlinux, symbol.c_str(), BTF_KIND_FUNC);
  btf__free(vmlinux);
  if (id <= 0) return Error{symbol + " is not in the kernel's BTF", ENOENT};
  // r0 = 0; exit
  const bpf_insn insns[] = {{BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0}, {BPF_JMP | BPF_EXIT, 0, 0, 0, 0}};
  LIBBPF_OPTS(bpf_prog_load_opts, opts);
  opts.expected_attach_type = BPF_TRACE_FENTRY;
  opts.attach_btf_id = static_cast<__u32>(id);
  fd::UniqueFd prog(bpf_prog_load(BPF_PROG_TYPE_TRACING, "mv_trial", "GPL", insns, 2, &opts));
  if (!prog) return Error::FromErrno("fentry program refused");
  // With no name given, the kernel attaches to the function fixed at load by attach_btf_id. On
  // return link closes before prog, which detaches the trial.
  fd::UniqueFd link(bpf_raw_tracepoint_open(nullptr, prog.Get()));
  if (!link) return Error::FromErrno("fentry " + symbol + " not attached");
  return Status::Ok();
}

void RemoveStaleTraceEvents() {
  const std::string dir = tracingDir();
  if (dir.empty()) return;
  std::ifstream in(dir + "/kprobe_events");
  const std::string prefix = std::string(kEventGroup) + "/p";
  std::string line;
  while (std::getline(in, line)) {
    // r4096:morvia/p123_0_tcp_recvmsg tcp_recvmsg
    auto colon = line.find(':');
    auto space = line.find(' ', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || space == std::string::npos) continue;
    std::string event = line.substr(colon + 1, space - colon - 1);
    if (event.rfind(prefix, 0) != 0) continue;
    // For morvia/p123_0_tcp_recvmsg the prefix takes 8 characters and the first underscore is at
    // index 11, so the 3 characters between, 123, are the pid. This needs a group name without an
    // underscore. If /proc/123 exists the event stays, even when another process has since got
    // that number.
    std::string pid = event.substr(prefix.size(), event.find('_') - prefix.size());
    struct stat st;
    if (pid.empty() || ::stat(("/proc/" + pid).c_str(), &st) == 0) continue;
    (void)writeKprobeEvents(dir, "-:" + event + "\n");
  }
}

}  // namespace morvia::bpf
