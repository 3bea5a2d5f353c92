// The heap figures against memory this test allocates and frees itself.
#include "lib/util/memory/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace morvia::memory {
namespace {

constexpr std::size_t kBlock = 1024, kBlocks = 16 * 1024;  // 16 MiB in small objects

TEST(Heap, InUseFollowsWhatIsAllocatedAndFreed) {
  const HeapFigures before = Heap();
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    blocks.back()[0] = 1;
  }
  const HeapFigures held = Heap();
  const std::size_t bytes = kBlock * kBlocks;
  EXPECT_GE(held.inUse, before.inUse + bytes);
  EXPECT_LE(held.inUse, before.inUse + bytes + bytes / 4) << "more than the blocks and their headers";
  blocks.clear();
  blocks.shrink_to_fit();
  const HeapFigures freed = Heap();
  EXPECT_LE(freed.inUse, before.inUse + bytes / 16);
  // Freed small objects stay with the allocator until released: as free
  // pages or in its caches, never lost from the figures.
  EXPECT_GE(freed.freePages + freed.cached + (held.inUse - freed.inUse), bytes);
  ReleaseFreeMemory();
  EXPECT_LE(Heap().freePages, std::max<std::size_t>(kKeepFreeBytes, kTrimBytes));
}

TEST(Heap, AskedReleaseRunsOnce) {
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.emplace_back(new char[kBlock]);
  }
  AskRelease();
  ReleaseIfAsked();
  EXPECT_LE(Heap().freePages, std::max<std::size_t>(kKeepFreeBytes, kTrimBytes));
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.emplace_back(new char[kBlock]);
  }
  const std::size_t kept = Heap().freePages;
  ReleaseIfAsked();  // not asked again: what is free stays for reuse
  EXPECT_EQ(Heap().freePages, kept);
}

// AnonHugePages of this process, in kB; -1 unreadable.
long anonHugeKb() {
  std::ifstream in("/proc/self/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("AnonHugePages:", 0) == 0) return std::atol(line.c_str() + 14);
  return -1;
}

// Touches one byte of a 2 MB-aligned region that asks for huge pages; the
// exit status is the AnonHugePages it then holds, in MB.
int touchOneByte(bool small) {
  if (small && !KeepSmallPages()) return 100;
  const std::size_t huge = 2u << 20;
  auto* raw =
      static_cast<char*>(mmap(nullptr, 2 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (raw == MAP_FAILED) return 101;
  char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + huge - 1) & ~(huge - 1));
  madvise(aligned, huge, MADV_HUGEPAGE);
  aligned[0] = 1;
  return static_cast<int>(anonHugeKb() / 1024);
}

int inChild(bool small) {
  const pid_t pid = fork();
  if (pid == 0) _exit(touchOneByte(small));
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One byte touched must not make 2 MB resident, in the process and in the
// programs it starts.
TEST(SmallPages, OneTouchedByteHoldsNoHugePage) {
  if (anonHugeKb() < 0) GTEST_SKIP() << "no smaps_rollup";
  const int normal = inChild(false);
  if (normal == 0)
    std::printf("this kernel gave no huge page even when asked (THP off): the control proves nothing\n");
  EXPECT_EQ(inChild(true), 0) << "a huge page despite the setting";

  const pid_t pid = fork();
  if (pid == 0) {
    if (!KeepSmallPages()) _exit(100);
    execl("/bin/sh", "sh", "-c", "grep -q '^THP_enabled:[[:space:]]*0' /proc/self/status",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the setting did not reach a started program";
}

// A thread that freed a burst of small objects keeps them in its cache until
// it hands them back; then whole pages of them can go.
TEST(Heap, AnIdleThreadHandsBackWhatItFreed) {
  std::size_t cachedBusy = 0, cachedIdle = 0;
  std::thread([&] {
    {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (std::size_t i = 0; i < kBlocks; ++i) blocks.emplace_back(new char[64]);
    }
    cachedBusy = Heap().cached;
    ThreadIdle();
    ReleaseFreeMemory();
    cachedIdle = Heap().cached;
  }).join();
  std::printf("cached while busy %zu B, after idle %zu B\n", cachedBusy, cachedIdle);
  if (cachedBusy > 0) {
    EXPECT_LT(cachedIdle, cachedBusy) << "the thread kept what it freed";
  }
}

}  // namespace
}  // namespace morvia::memory
