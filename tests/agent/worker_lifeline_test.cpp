#include "agent/worker_lifeline.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace morvia::agent {
namespace {

using namespace std::chrono_literals;

// Whether the child ended (all its threads), without reaping it.
bool Ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A worker that takes its line, then lets its holding thread exit while
// another thread keeps the process for `lingers` (as the kernel's release of
// a dying worker's probes does), or one that never takes the line.
pid_t StartWorker(WorkerLifeline& line, bool holds, std::chrono::milliseconds lingers) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::dup2(line.Fd(), kLifelineFd);
  if (holds) WorkerLifeline::HoldInherited();
  std::thread([lingers] {
    std::this_thread::sleep_for(lingers);
    ::_exit(0);
  }).detach();
  ::syscall(SYS_exit, 0);  // this thread only
  ::_exit(1);
}

TEST(WorkerLifeline, EndIsNoticedWhenItBeginsNotWhenTheProcessIsGone) {
  auto line = WorkerLifeline::Create();
  ASSERT_TRUE(line) << line.error().message;
  const pid_t pid = StartWorker(**line, true, 800ms);
  ASSERT_GT(pid, 0);
  (*line)->AwaitRelease([pid] { return Ended(pid); });
  EXPECT_FALSE(Ended(pid)) << "noticed only when the whole process was gone";
  ::waitpid(pid, nullptr, 0);
}

TEST(WorkerLifeline, WorkerThatNeverHeldItIsNoticedByItsEnd) {
  auto line = WorkerLifeline::Create();
  ASSERT_TRUE(line) << line.error().message;
  const pid_t pid = StartWorker(**line, false, 300ms);
  ASSERT_GT(pid, 0);
  (*line)->AwaitRelease([pid] { return Ended(pid); });
  EXPECT_TRUE(Ended(pid));
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace morvia::agent
