#include "agent/worker_lifeline.h"

#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace morvia::agent {

namespace {

constexpr const char* kName = "morvia-worker-lifeline";

}  // namespace

struct WorkerLifeline::Shared {
  pthread_mutex_t mu;
  std::atomic<int> held;  // the worker locked mu
};

result::Result<std::shared_ptr<WorkerLifeline>> WorkerLifeline::Create() {
  const int fd = ::memfd_create(kName, MFD_CLOEXEC);
  if (fd < 0) return result::Error::FromErrno("memfd_create");
  void* mem = MAP_FAILED;
  if (::ftruncate(fd, sizeof(Shared)) == 0)
    mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    result::Error err = result::Error::FromErrno("worker lifeline memory");
    ::close(fd);
    return err;
  }
  auto* shared = new (mem) Shared{};
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&shared->mu, &attr);
  pthread_mutexattr_destroy(&attr);
  return std::shared_ptr<WorkerLifeline>(new WorkerLifeline(fd, shared));
}

WorkerLifeline::~WorkerLifeline() {
  ::munmap(shared_, sizeof(Shared));
  ::close(fd_);
}

void WorkerLifeline::AwaitRelease(const std::function<bool()>& gone) {
  using namespace std::chrono_literals;
  // Locking before the worker holds the line would take it from the worker.
  while (!shared_->held.load()) {
    if (gone()) return;
    std::this_thread::sleep_for(20ms);
  }
  for (;;) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    const int rc = pthread_mutex_timedlock(&shared_->mu, &until);
    if (rc == EOWNERDEAD || rc == 0) {
      // Off this thread's list of held robust locks before the memory goes;
      // the next worker gets a line of its own.
      if (rc == EOWNERDEAD) pthread_mutex_consistent(&shared_->mu);
      pthread_mutex_unlock(&shared_->mu);
      return;
    }
    // A line the kernel did not let go of: the process end still tells.
    if (gone()) return;
  }
}

void WorkerLifeline::HoldInherited() {
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(kLifelineFd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  const std::string expected = std::string("/memfd:") + kName;
  if (n <= 0 || std::strncmp(target, expected.c_str(), expected.size()) != 0) return;
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, kLifelineFd, 0);
  ::close(kLifelineFd);
  if (mem == MAP_FAILED) return;
  // Mapped for the life of the process; the kernel releases the lock at the
  // holder's exit.
  auto* shared = static_cast<Shared*>(mem);
  if (pthread_mutex_lock(&shared->mu) == 0) shared->held.store(1);
}

}  // namespace morvia::agent
