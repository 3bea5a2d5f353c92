/*
 * Asks the kernel for a global memory barrier and, if that is refused, sleeps 20 ms and returns
 * false.
 */
#include "bpf/grace_period.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace morvia::bpf {

bool WaitForProbesInFlight() {
  if (::syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0) == 0) return true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return false;
}

}  // namespace morvia::bpf
