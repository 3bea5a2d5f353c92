// Stop signals are taken by one waiting task instead of a handler; block them
// before any task starts so every task inherits the mask.
#pragma once

namespace morvia::agent {

void BlockStopSignals();
// Waits for SIGINT or SIGTERM and returns it.
int WaitStopSignal();

// Marks the process non-dumpable: no core file, and no other process of the
// same user may read its memory or environment through /proc or ptrace. The
// access key, cloud and cluster credentials and session keys live in it.
// Every role calls this first (exec makes a process dumpable again).
void MakeNonDumpable();

}  // namespace morvia::agent
