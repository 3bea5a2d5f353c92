// Stop signals are taken by one waiting task instead of a handler; block them
// before any task starts so every task inherits the mask.
#pragma once

namespace morvia::agent {

void BlockStopSignals();
// Waits for SIGINT or SIGTERM and returns it.
int WaitStopSignal();

}  // namespace morvia::agent
