#include "agent/signals.h"

#include <signal.h>
#include <sys/prctl.h>

namespace morvia::agent {

void MakeNonDumpable() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A closed peer must fail a write, not end the process.
  signal(SIGPIPE, SIG_IGN);
}

int WaitStopSignal() {
  sigset_t set = StopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace morvia::agent
