// The heap figures against memory this test allocates and frees itself.
#include "lib/util/memory/memory.h"

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace
}  // namespace morvia::memory
