// Waiting until every probe run that began before now has ended.
#pragma once

namespace morvia::bpf {

// Probes run inside RCU read-side sections, so one RCU grace period (which
// membarrier's global command waits for) outlasts every run in flight, even
// one preempted inside a trampoline program. Where the kernel refuses the
// command (nohz_full), a pause far longer than a probe run stands in.
// Returns false when only the pause was taken.
bool WaitForProbesInFlight();

}  // namespace morvia::bpf
