/*
 * Tests a pair of queues behind one blocking Get, which serves queue 1 before queue 2 and keeps
 * arrival order within each. Both have their own entry capacity and callbacks for refused and
 * evicted entries. Byte limits come on top: queue 2's covers itself, while queue 1's covers the
 * sum of both and pushes out queue 2's entries first.
 */
#include "lib/util/queue/request_double_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace morvia::queue {
namespace {

using namespace std::chrono_literals;

TEST(RequestDoubleQueueTest, QueueOneHasPriorityAndEachKeepsArrivalOrder) {
  RequestDoubleQueue<std::string> q(10, 10);
  q.Put2("X1");
  q.Put2("X2");
  q.Put1("Y1");
  q.PutForce1("Y2");
  EXPECT_EQ(q.Size(), 4u);
  EXPECT_EQ(q.Size1(), 2u);
  EXPECT_EQ(q.Size2(), 2u);
  EXPECT_EQ(q.ToString1(), "[Y1, Y2]");
  EXPECT_EQ(q.ToString2(), "[X1, X2]");

  EXPECT_EQ(q.Get(), "Y1");
  // Y3 arrives after X1 and X2 yet leaves before them, because priority is decided at each Get and
  // not at arrival.
  q.Put1("Y3");
  EXPECT_EQ(q.Get(), "Y2");
  EXPECT_EQ(q.Get(), "Y3");
  EXPECT_EQ(q.Get(), "X1");
  EXPECT_EQ(q.Get(), "X2");
  EXPECT_EQ(q.Size(), 0u);
}

TEST(RequestDoubleQueueTest, EachQueueHasItsOwnCapacityAndCallbacks) {
  RequestDoubleQueue<int> q(1, 2);
  std::vector<int> f1, o1, f2, o2;
  q.SetCallbacks([&](int e) { f1.push_back(e); }, [&](int e) { o1.push_back(e); },
                 [&](int e) { f2.push_back(e); }, [&](int e) { o2.push_back(e); });
  EXPECT_TRUE(q.Put1(1));
  EXPECT_FALSE(q.Put1(2));
  // A forced put stores its entry even when it returns false; the result says that something was
  // evicted. Here 1 goes to the overflow callback and 3 takes its place.
  EXPECT_FALSE(q.PutForce1(3));
  EXPECT_TRUE(q.Put2(10));
  EXPECT_TRUE(q.Put2(11));
  EXPECT_FALSE(q.Put2(12));
  EXPECT_FALSE(q.PutForce2(13));
  EXPECT_EQ(f1, std::vector<int>{2});
  EXPECT_EQ(o1, std::vector<int>{1});
  EXPECT_EQ(f2, std::vector<int>{12});
  EXPECT_EQ(o2, std::vector<int>{10});
  EXPECT_EQ(q.ToString1(), "[3]");
  EXPECT_EQ(q.ToString2(), "[11, 13]");

  q.SetCapacity(0, 1);
  EXPECT_EQ(q.GetCapacity1(), 0);
  EXPECT_EQ(q.GetCapacity2(), 1);
  // Capacity 0 lifts the bound, so queue 1 accepts 4 although it already holds 3.
  EXPECT_TRUE(q.Put1(4));
  EXPECT_EQ(q.Size2(), 2u);  // shrinking evicts nothing
  q.Clear();
  EXPECT_EQ(q.Size(), 0u);
}

TEST(RequestDoubleQueueTest, QueueTwoIsBoundedInBytesAsWell) {
  RequestDoubleQueue<std::string> q(0, 10);
  std::vector<std::string> failed;
  q.SetCallbacks(nullptr, nullptr, [&](std::string e) { failed.push_back(e); }, nullptr);
  // The function supplies each entry's size; with it, aaaa and bbbbbb fill the 10 bytes exactly,
  // which is still allowed.
  q.SetByteLimit2(10, [](const std::string& e) { return e.size(); });
  EXPECT_TRUE(q.Put2("aaaa"));
  EXPECT_TRUE(q.Put2("bbbbbb"));
  EXPECT_FALSE(q.Put2("c"));  // 11 bytes
  EXPECT_EQ(failed, std::vector<std::string>{"c"});
  EXPECT_TRUE(q.Put1(std::string(100, 'r')));  // queue 1 is bounded by entries only
  EXPECT_EQ(q.Bytes2(), 10u);
  EXPECT_EQ(q.Get().size(), 100u);
  EXPECT_EQ(q.Get(), "aaaa");
  EXPECT_EQ(q.Bytes2(), 6u);
  EXPECT_TRUE(q.Put2("dddd"));
  q.SetCapacity(0, 1);
  // Two entries are held against a capacity of 1, so both bbbbbb and dddd leave before ff goes in,
  // and the byte count drops from 10 to 2.
  EXPECT_FALSE(q.PutForce2("ff"));  // evicting by entries keeps the bytes right
  EXPECT_EQ(q.Size2(), 1u);
  EXPECT_EQ(q.Bytes2(), 2u);
  q.Clear();
  EXPECT_EQ(q.Bytes2(), 0u);
}

// Queue 1's byte bound covers both queues: the bulk entries make room first,
// oldest first; an entry is refused only when queue 1 alone has no room.
TEST(RequestDoubleQueueTest, QueueOneBytesEvictQueueTwoFirst) {
  RequestDoubleQueue<std::string> q(0, 0);
  std::vector<std::string> evictedEntries, refused;
  q.SetCallbacks([&](std::string e) { refused.push_back(e); }, nullptr, nullptr,
                 [&](std::string e) { evictedEntries.push_back(e); });
  q.SetByteLimit2(100, [](const std::string& e) { return e.size(); });
  // Queue 1 is measured with the size function given along with queue 2's limit.
  q.SetByteLimit1(10);
  ASSERT_TRUE(q.Put2("aaa"));
  ASSERT_TRUE(q.Put2("bbb"));
  ASSERT_TRUE(q.Put2("ccc"));
  // Starting from 9 shows that Put1 writes the count itself and does not add to what was there.
  std::size_t evicted = 9;
  ASSERT_TRUE(q.Put1("r1", &evicted));  // 11 bytes in all: the oldest bulk entry goes
  EXPECT_EQ(evicted, 1u);
  EXPECT_EQ(evictedEntries, std::vector<std::string>{"aaa"});
  // 2 + 6 bytes in queue 1 and 6 in queue 2 make 14. Dropping bbb leaves 11, still over 10, so ccc
  // goes too and 8 remain.
  ASSERT_TRUE(q.Put1("r22222", &evicted));  // 14: two more
  EXPECT_EQ(evicted, 2u);
  EXPECT_EQ(q.Size2(), 0u);
  EXPECT_EQ(q.Bytes2(), 0u);
  EXPECT_EQ(q.Bytes1(), 8u);
  EXPECT_FALSE(q.Put1("r3333", &evicted));  // queue 1 alone would pass 10
  EXPECT_EQ(refused, std::vector<std::string>{"r3333"});
  // 8 + 2 reaches the limit of 10 without passing it, so the entry is accepted.
  ASSERT_TRUE(q.Put1("r4", &evicted));
  EXPECT_EQ(q.Get(), "r1");
  EXPECT_EQ(q.Bytes1(), 8u);  // taking frees the bytes
  EXPECT_FALSE(q.Put2("zzz"));  // 11 in both: the bulk entry is refused, its own bound far away
  EXPECT_TRUE(q.Put2("zz"));
  q.Clear();
  EXPECT_EQ(q.Bytes1(), 0u);
}

TEST(RequestDoubleQueueTest, GetWakesOnAPutToEitherQueue) {
  RequestDoubleQueue<int> q(0, 0);
  for (int which : {1, 2}) {
    std::atomic<int> got{0};
    std::thread taker([&] { got = q.Get(); });
    // The pause gives the taker time to block in Get. Zero is not one of the values put, so got
    // staying 0 means nothing was returned early.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(got, 0);
    which == 1 ? q.Put1(which) : q.Put2(which);
    taker.join();
    EXPECT_EQ(got, which);
  }
}

}  // namespace
}  // namespace morvia::queue
