/*
 * Covers the list's two ends, its text form, values that can only be moved, and use from several
 * threads without outside locking. Removing or peeking at an empty list yields nullopt, which the
 * concurrent test relies on to poll.
 */
#include "lib/util/list/linked_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace morvia::list {
namespace {

TEST(LinkedListTest, EndsAndOrder) {
  LinkedList<std::string> l;
  EXPECT_EQ(l.RemoveFirst(), std::nullopt);
  EXPECT_EQ(l.RemoveLast(), std::nullopt);
  EXPECT_EQ(l.GetFirst(), std::nullopt);

  l.Add("b");
  l.AddLast("c");
  l.AddFirst("a");
  EXPECT_EQ(l.ToArray(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(l.ToString(), "[a, b, c]");
  EXPECT_EQ(l.GetFirst(), "a");
  EXPECT_EQ(l.GetLast(), "c");
  EXPECT_EQ(l.Size(), 3u);

  EXPECT_EQ(l.RemoveFirst(), "a");
  EXPECT_EQ(l.RemoveLast(), "c");
  EXPECT_EQ(l.Size(), 1u);
  l.Clear();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.ToString(), "[]");
}

TEST(LinkedListTest, HoldsMoveOnlyValues) {
  LinkedList<std::unique_ptr<int>> l;
  // A unique_ptr cannot be copied, so this compiles only if adding and removing both move the
  // value.
  l.Add(std::make_unique<int>(7));
  auto v = l.RemoveFirst();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
}

TEST(LinkedListTest, ConcurrentAddsAndRemovesLoseNothing) {
  LinkedList<int> l;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&l, t] {
      for (int i = 0; i < kPerThread; ++i) (i % 2 ? l.AddFirst(t) : l.AddLast(t));
    });
  }
  std::atomic<int> taken{0};
  std::thread taker([&] {
    // An empty list just costs another turn, since only a successful removal counts. The taker
    // stops at 10000 of the 20000 added, which leaves 10000 for the size check.
    while (taken < 2 * kPerThread) {
      if (l.RemoveFirst()) ++taken;
    }
  });
  for (auto& p : producers) p.join();
  taker.join();
  EXPECT_EQ(l.Size(), static_cast<size_t>(4 * kPerThread - 2 * kPerThread));
}

}  // namespace
}  // namespace morvia::list
