/*
 * Exercises the two linked maps, keyed by string and by int, through the order that KeyArray
 * reports. A put may keep, append or move a key, and a size limit makes room at the end opposite
 * the insertion. The last test drops ordering and checks only that parallel puts all arrive.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/util/hmap/int_key_linked_map.h"
#include "lib/util/hmap/string_key_linked_map.h"

namespace morvia::hmap {
namespace {

using Keys = std::vector<std::string>;

TEST(LinkedMap, KeepsInsertionOrderAcrossGrowth) {
  StringKeyLinkedMap<int> m;
  Keys want;
  for (int i = 0; i < 500; ++i) {
    // 7919 shares no factor with 1000, so the 500 keys are distinct but unsorted: k0, k919, k838
    // and so on. An order by key or by hash would not pass.
    std::string k = "k" + std::to_string((i * 7919) % 1000);
    m.Put(k, i);
    want.push_back(k);
  }
  EXPECT_EQ(m.KeyArray(), want);
  EXPECT_EQ(m.Size(), 500u);
}

TEST(LinkedMap, PutModesPlaceKeysAsNamed) {
  StringKeyLinkedMap<int> m;
  m.Put("a", 1);
  m.Put("b", 2);
  m.Put("c", 3);
  EXPECT_EQ(m.Put("a", 10), 1);  // existing key keeps its place
  EXPECT_EQ(m.KeyArray(), (Keys{"a", "b", "c"}));
  EXPECT_EQ(m.Get("a"), 10);
  m.PutLast("a", 11);
  EXPECT_EQ(m.KeyArray(), (Keys{"b", "c", "a"}));
  m.PutFirst("c", 12);
  EXPECT_EQ(m.KeyArray(), (Keys{"c", "b", "a"}));
  m.PutFirst("z", 0);
  EXPECT_EQ(m.KeyArray(), (Keys{"z", "c", "b", "a"}));
  m.PutMode("y", 0, PUT_FIRST);
  // Through PutMode, PUT_FIRST places only a new key; the existing one takes the value 5 and stays
  // at the back, unlike PutFirst, which moved c above.
  m.PutMode("a", 5, PUT_FIRST);  // existing key stays
  EXPECT_EQ(m.KeyArray(), (Keys{"y", "z", "c", "b", "a"}));
  EXPECT_EQ(m.GetFirstKey(), "y");
  EXPECT_EQ(m.GetLastValue(), 5);
}

TEST(LinkedMap, LimitDropsFromTheOppositeEnd) {
  StringKeyLinkedMap<int> m;
  m.SetMax(2);
  m.Put("A", 1);
  m.Put("B", 2);
  m.Put("C", 3);
  EXPECT_EQ(m.KeyArray(), (Keys{"B", "C"}));
  EXPECT_TRUE(m.IsFull());
  m.PutFirst("D", 4);  // adds at the front, so the back goes
  EXPECT_EQ(m.KeyArray(), (Keys{"D", "B"}));
  m.Put("B", 5);  // an existing key never evicts
  EXPECT_EQ(m.KeyArray(), (Keys{"D", "B"}));
}

TEST(LinkedMap, RemovalsOnEmptyAndFull) {
  IntKeyLinkedMap<std::string> m;
  EXPECT_FALSE(m.RemoveFirst());
  EXPECT_FALSE(m.RemoveLast());
  EXPECT_FALSE(m.Remove(7));
  EXPECT_FALSE(m.GetFirstKey());
  m.Put(1, "x");
  m.Put(2, "y");
  m.Put(3, "z");
  // Taking out the middle entry must join its neighbours, which the removals from both ends then
  // confirm.
  EXPECT_EQ(m.Remove(2), "y");
  EXPECT_EQ(m.RemoveFirst()->first, 1);
  EXPECT_EQ(m.RemoveLast()->second, "z");
  EXPECT_TRUE(m.IsEmpty());
  EXPECT_FALSE(m.ContainsKey(3));
}

TEST(LinkedMap, SortAndToString) {
  StringKeyLinkedMap<int> m;
  m.Put("b", 2);
  m.Put("c", 3);
  m.Put("a", 1);
  // Sorting changes the stored order itself, so ToString afterwards lists the entries by value.
  m.Sort([](const auto& x, const auto& y) { return x.second < y.second; });
  EXPECT_EQ(m.ToString([](int v) { return std::to_string(v); }), "{a=1, b=2, c=3}");
}

TEST(LinkedMap, CopyIsIndependentAndKeepsLimit) {
  StringKeyLinkedMap<int> m(2);
  m.Put("a", 1);
  m.Put("b", 2);
  StringKeyLinkedMap<int> c = m;
  // The copy brought the limit of 2 along, so this third key pushes out a there, while the source
  // map keeps both of its entries.
  c.Put("c", 3);
  EXPECT_EQ(c.KeyArray(), (Keys{"b", "c"}));
  EXPECT_EQ(m.KeyArray(), (Keys{"a", "b"}));
}

TEST(LinkedMap, ConcurrentPutsLoseNothing) {
  StringKeyLinkedMap<int> m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&m, t] {
      // The thread number in the key keeps the four ranges apart, so a smaller size than 4 * 2000
      // can only mean a lost insertion.
      for (int i = 0; i < 2000; ++i) m.Put(std::to_string(t) + ":" + std::to_string(i), i);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(m.Size(), 8000u);
}

}  // namespace
}  // namespace morvia::hmap
