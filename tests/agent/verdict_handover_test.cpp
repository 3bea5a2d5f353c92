#include "agent/verdict_handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace morvia::agent {
namespace {

using namespace std::chrono_literals;

TEST(VerdictHandover, GiverWaitsForTakerAndNothingIsQueued) {
  VerdictHandover h;
  std::atomic<int> given{0};
  std::thread giver([&] {
    h.Give(true);
    ++given;
    h.Give(false);
    ++given;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(given.load(), 0);  // no taker yet
  EXPECT_EQ(h.Take(1s), true);
  EXPECT_EQ(h.Take(1s), false);
  giver.join();
  EXPECT_EQ(given.load(), 2);
  EXPECT_FALSE(h.Take(20ms).has_value());
}

}  // namespace
}  // namespace morvia::agent
