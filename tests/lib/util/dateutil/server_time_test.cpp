/*
 * Checks the clock offset that SetServerTime computes from a server's time and that Now adds to
 * the system clock. The offset is shared by the whole process, so the fixture clears it after each
 * test.
 */
#include <gtest/gtest.h>

#include "lib/util/dateutil/clock.h"
#include "lib/util/dateutil/date_util.h"

namespace morvia::dateutil {
namespace {

class ServerTimeTest : public ::testing::Test {
 protected:
  void TearDown() override { SetServerTime(0, 0.0); }  // factor 0 clears the offset
};

TEST_F(ServerTimeTest, AdjustedNowFollowsTheServer) {
  int64_t d = SetServerTime(SystemNow() + 1500, 1.0);
  // The clock is read more than once, so a drift of 50 ms is allowed.
  EXPECT_NEAR(d, 1500, 50);
  EXPECT_EQ(GetDelta(), d);
  int64_t ahead = Now() - SystemNow();
  EXPECT_NEAR(ahead, d, 50);
  EXPECT_NEAR(DefaultClock()->Now() - SystemNow(), d, 50);

  // A second call replaces the offset instead of adding to it.
  d = SetServerTime(SystemNow() - 60000, 1.0);
  EXPECT_NEAR(d, -60000, 50);
  EXPECT_NEAR(Now() - SystemNow(), -60000, 50);
}

TEST_F(ServerTimeTest, FactorScalesAndTruncatesTowardZero) {
  // The result is (server - local) * factor: 3 * 0.5 = 1.5 gives 1, and -1.5 gives -1.
  EXPECT_EQ(ServerDelta(1000, 1000, 0.5), 0);
  EXPECT_EQ(ServerDelta(1003, 1000, 0.5), 1);
  EXPECT_EQ(ServerDelta(997, 1000, 0.5), -1);
  EXPECT_EQ(ServerDelta(2500, 1000, 1.0), 1500);
  EXPECT_EQ(ServerDelta(-500, 1000, 2.0), -3000);
}

TEST_F(ServerTimeTest, TimeStampNowUsesTheAdjustedClock) {
  // A server a day ahead moves the stamp's date by one day.
  int64_t now = SystemNow();
  SetServerTime(now + MILLIS_PER_DAY, 1.0);
  std::string stamp = TimeStampNow();
  std::string tomorrow = Yyyymmdd(now + MILLIS_PER_DAY);
  // Midnight may pass between the reads, so either date is accepted.
  std::string later = Yyyymmdd(Now());
  EXPECT_TRUE(stamp.rfind(tomorrow, 0) == 0 || stamp.rfind(later, 0) == 0) << stamp;
}

TEST(ManualClockTest, MovesOnlyWhenTold) {
  ManualClock clock(1740787200000);
  EXPECT_EQ(clock.Now(), 1740787200000);
  clock.Advance(MILLIS_PER_DAY);
  EXPECT_EQ(Yyyymmdd(clock.Now()), "20250302");
  clock.Set(5);
  EXPECT_EQ(clock.Now(), 5);
}

}  // namespace
}  // namespace morvia::dateutil
