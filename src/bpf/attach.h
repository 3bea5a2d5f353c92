// Attaching loaded programs to kernel functions: kprobes, return probes with
// a chosen instance count, and BPF trampolines (fentry/fexit), each owned by
// one Link.
#pragma once

#include <string>

#include "lib/util/result/result.h"

struct bpf_program;
struct bpf_link;
struct btf;

namespace morvia::bpf {

using result::Error;
using result::Result;
using result::Status;

// Return probe instances asked for: callers blocked inside a probed function
// (recv, accept) each hold one until they return, and a call that finds none
// free is not seen at its return. The kernel's default is a few per CPU;
// 4096 is the most the kernel takes.
inline constexpr int kRetprobeInstances = 4096;

// One attachment of a program to a kernel function, owned. A return probe
// made through the tracing file system also owns its probe event there.
class Link {
 public:
  Link() = default;
  explicit Link(bpf_link* l, std::string traceEvent = {}) : l_(l), traceEvent_(std::move(traceEvent)) {}
  Link(Link&& o) noexcept;
  Link& operator=(Link&& o) noexcept;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() { reset(); }
  void reset();
  explicit operator bool() const { return l_ != nullptr; }

 private:
  bpf_link* l_ = nullptr;
  std::string traceEvent_;
};

// Attaches prog to symbol as a kprobe or a kretprobe (the kernel's default
// number of return instances).
Result<Link> AttachKprobe(bpf_program* prog, const std::string& symbol, bool retprobe);

// Attaches prog as a return probe on symbol with `instances` return
// instances, through the kprobe_events file of the tracing file system.
Result<Link> AttachKretprobe(bpf_program* prog, const std::string& symbol, int instances);

// Attaches a loaded fentry or fexit program to the function it was loaded for.
Result<Link> AttachTrampoline(bpf_program* prog);

// Whether this kernel runs BPF trampolines: a minimal fentry program loaded
// for `symbol` (a function of the kernel's BTF) and attached once, then
// detached. The error says why not.
Status TrampolineTrial(const std::string& symbol);

// Return probe events left in the tracing file system by processes of this
// program that are gone (a crash skips their removal).
void RemoveStaleTraceEvents();

}  // namespace morvia::bpf
