/*
 * Tests a bounded queue with blocking, polling and timed takes. Put refuses an entry when the
 * queue is full, whereas PutForce evicts from the front and stores it anyway; optional callbacks
 * receive the refused and the evicted entries. Changing the capacity leaves stored entries alone,
 * so its effect shows only at the next put.
 */
#include "lib/util/queue/request_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace morvia::queue {
namespace {

using namespace std::chrono_literals;

// Empties the queue from the front without blocking, so the result lists the entries in the order
// takers would get them.
std::vector<std::string> Drain(RequestQueue<std::string>& q) {
  std::vector<std::string> out;
  while (auto e = q.GetNoWait()) out.push_back(*e);
  return out;
}

TEST(RequestQueueTest, FullQueueRefusesOrEvictsOldest) {
  RequestQueue<std::string> q(2);
  std::vector<std::string> failed, overflowed;
  q.SetFailed([&](std::string e) { failed.push_back(e); });
  q.SetOverflowed([&](std::string e) { overflowed.push_back(e); });

  EXPECT_TRUE(q.Put("A"));
  EXPECT_TRUE(q.PutForce("B"));
  EXPECT_FALSE(q.Put("C"));
  EXPECT_EQ(failed, std::vector<std::string>{"C"});
  EXPECT_EQ(q.ToString(), "[A, B]");

  // False here reports the eviction of A and not a refusal: C is stored, as the drain shows.
  EXPECT_FALSE(q.PutForce("C"));
  EXPECT_EQ(overflowed, std::vector<std::string>{"A"});
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"B", "C"}));
}

TEST(RequestQueueTest, NoCallbacksSimplyDrops) {
  RequestQueue<std::string> q(1);
  EXPECT_TRUE(q.Put("A"));
  EXPECT_FALSE(q.Put("B"));
  EXPECT_FALSE(q.PutForce("C"));
  EXPECT_EQ(Drain(q), std::vector<std::string>{"C"});
}

TEST(RequestQueueTest, CapacityZeroOrLessIsUnbounded) {
  for (int cap : {0, -1}) {
    RequestQueue<int> q(cap);
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(q.Put(i));
    EXPECT_EQ(q.Size(), 10000u);
    q.Clear();
    EXPECT_EQ(q.Size(), 0u);
  }
}

TEST(RequestQueueTest, ShrunkCapacityRefusesUntilTakersCatchUp) {
  RequestQueue<int> q(5);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Put(i));
  q.SetCapacity(2);
  EXPECT_EQ(q.GetCapacity(), 2);
  EXPECT_EQ(q.Size(), 5u);  // nothing evicted
  // Five entries against a capacity of 2: puts fail until fewer than 2 are left, which takes four
  // Gets. The entry 4 is then the only old one ahead of the new 5.
  EXPECT_FALSE(q.Put(5));
  q.Get();
  q.Get();
  EXPECT_FALSE(q.Put(5));  // 3 left
  q.Get();
  EXPECT_FALSE(q.Put(5));  // 2 left, still at capacity
  q.Get();
  EXPECT_TRUE(q.Put(5));
  EXPECT_EQ(q.Get(), 4);
  EXPECT_EQ(q.Get(), 5);
}

TEST(RequestQueueTest, ForcedPutAfterShrinkEvictsDownToCapacity) {
  RequestQueue<int> q(0);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Put(i));
  std::vector<int> evicted;
  q.SetOverflowed([&](int e) { evicted.push_back(e); });
  q.SetCapacity(2);
  EXPECT_FALSE(q.PutForce(5));
  // Room is made before the new entry goes in, so a capacity of 2 leaves one old entry. Of 0 to 4,
  // the four oldest are evicted, in order, and 4 stays.
  EXPECT_EQ(evicted, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(q.ToString(), "[4, 5]");
}

TEST(RequestQueueTest, GetWakesOnPut) {
  RequestQueue<int> q;
  std::atomic<bool> got{false};
  std::thread taker([&] {
    EXPECT_EQ(q.Get(), 42);
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  // Fails if Get returned without an entry; the flag is set only after Get has come back.
  EXPECT_FALSE(got);
  q.Put(42);
  taker.join();
  EXPECT_TRUE(got);
}

TEST(RequestQueueTest, GetTimeoutOnEmptyQueueGivesUpAfterTheTime) {
  RequestQueue<int> q;
  // A steady clock is not affected by changes to the system time, so the measured wait can be
  // compared with the timeout.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.GetTimeout(300), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(q.GetTimeout(0), std::nullopt);
  EXPECT_EQ(q.GetTimeout(-5), std::nullopt);
}

TEST(RequestQueueTest, GetTimeoutTakesAnEntryPutWhileWaiting) {
  RequestQueue<int> q;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.Put(7);
  });
  // The limit is far above the 20 ms delay, so a slow machine does not fail the test, and the
  // value can only come from the put made during the wait.
  EXPECT_EQ(q.GetTimeout(5000), 7);
  producer.join();
  q.Put(8);
  EXPECT_EQ(q.GetTimeout(0), 8);  // one poll even with no time
}

TEST(RequestQueueTest, EachEntryGoesToExactlyOneTaker) {
  // The small capacity makes producers run into a full queue, so refusal and retry are exercised
  // along with the handover.
  RequestQueue<int> q(64);
  constexpr int kProducers = 3, kPerProducer = 3000, kTakers = 3;
  constexpr int kTotal = kProducers * kPerProducer;
  std::mutex mu;
  std::multiset<int> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kTakers; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        int v = q.Get();
        // Producers send only values from 0 up, which leaves negative ones free as a stop mark;
        // each taker ends at the first it receives.
        if (v < 0) return;
        std::lock_guard g(mu);
        seen.insert(v);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Each producer has its own range, 3000 to 5999 for p = 1, so all values differ. A refused
      // put is repeated after a yield until the queue has room.
      for (int i = 0; i < kPerProducer; ++i) {
        while (!q.Put(p * kPerProducer + i)) std::this_thread::yield();
      }
    });
  }
  // Takers were started first, so producers begin at index kTakers.
  for (int p = 0; p < kProducers; ++p) threads[kTakers + p].join();
  for (int t = 0; t < kTakers; ++t) q.PutForce(-1);
  for (int t = 0; t < kTakers; ++t) threads[t].join();

  ASSERT_EQ(seen.size(), static_cast<size_t>(kTotal));
  // The multiset iterates in ascending order, so its values must read 0, 1, 2 up to 8999. A value
  // taken twice or lost puts the comparison out of step from there on.
  int expect = 0;
  for (int v : seen) EXPECT_EQ(v, expect++);
}

}  // namespace
}  // namespace morvia::queue
