// Tells the supervisor the moment its worker's end begins. The worker holds a
// robust mutex in memory it shares with the supervisor; the kernel lets go of
// it for the worker ("owner died") as the worker's threads exit, before it
// releases the worker's files. A worker with probes attached is a zombie only
// after the kernel detached them all, which took tens of seconds on older
// kernels; waiting for the zombie would leave the node unwatched that long.
#pragma once

#include <functional>
#include <memory>

#include "lib/util/result/result.h"

namespace morvia::agent {

// The descriptor a worker finds its line at.
inline constexpr int kLifelineFd = 3;

class WorkerLifeline {
 public:
  // Supervisor side: a new line for the next worker.
  static result::Result<std::shared_ptr<WorkerLifeline>> Create();
  ~WorkerLifeline();
  WorkerLifeline(const WorkerLifeline&) = delete;
  WorkerLifeline& operator=(const WorkerLifeline&) = delete;

  // The shared memory, to be handed to the worker at kLifelineFd.
  int Fd() const { return fd_; }
  // Returns once the worker took the line and let go of it again (its end
  // began), or once `gone` says the worker ended without holding it.
  void AwaitRelease(const std::function<bool()>& gone);

  // Worker side: takes the line found at kLifelineFd, if the supervisor
  // handed one over, for the rest of this thread's life. Call it first, from
  // the thread that lives as long as the process.
  static void HoldInherited();

 private:
  struct Shared;
  WorkerLifeline(int fd, Shared* shared) : fd_(fd), shared_(shared) {}
  int fd_;
  Shared* shared_;
};

}  // namespace morvia::agent
