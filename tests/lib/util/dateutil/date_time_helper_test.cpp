/*
 * Checks the date helpers of the default zone, whose days start at midnight UTC. Instants are
 * milliseconds since 1970, while days come from a table covering 2000 to 2099, so much of the
 * testing is at its two ends. The cases go from instant to text, from instant to unit counts and
 * back, and from yyyymmdd text to instant.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "lib/util/dateutil/date_util.h"

namespace morvia::dateutil {
namespace {

constexpr int64_t kBase = 946684800000;  // 2000-01-01 00:00 UTC

// One instant with the date and weekday texts expected for it.
struct DayCase {
  int64_t t;
  const char* date;
  const char* wday;
};

TEST(DateTimeHelperTest, DayTextsAndWeekdays) {
  // The rows sit on edges: either side of the base, the last millisecond of a day, leap days and
  // the end of the table. 2100 has no 29 February, so 59 days after its first (31 + 28) is 1
  // March.
  const DayCase cases[] = {
      {0, "20000101", "Sat"},  // before the base: first day
      {kBase - 1, "20000101", "Sat"},
      {kBase, "20000101", "Sat"},
      {947116800000, "20000106", "Thr"},  // Thursday is spelt "Thr"
      {951782400000, "20000229", "Tue"},  // 2000 is a leap year
      {951868800000, "20000301", "Wed"},
      {1740787200000, "20250301", "Sat"},
      {1740787200000 + MILLIS_PER_DAY - 1, "20250301", "Sat"},
      {4102358400000, "20991231", "Thr"},  // last day of the table
      {4102444800000, "21000101", "Fri"},  // past the table, 2100 not leap
      {4102444800000 + 59 * MILLIS_PER_DAY, "21000301", "Mon"},
      {999999999999999, "21090707", "Sun"},  // far future: clamped to the last record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(Yyyymmdd(c.t), c.date);
    EXPECT_EQ(Weekday(c.t), c.wday);
  }
}

// Walks the table from its second entry, comparing each day with the one before, so a gap or a
// repeated day fails at once.
TEST(DateTimeHelperTest, EveryDayOfTheCenturyIsConsecutive) {
  const DateTimeHelper& h = DefaultHelper();
  const Day* prev = &h.DayOf(kBase);
  int leap_days = 0;
  for (int k = 1; k < DateTimeHelper::kTableDays; ++k) {
    const Day& d = h.DayOf(kBase + k * MILLIS_PER_DAY);
    ASSERT_EQ(d.time, kBase + k * MILLIS_PER_DAY);
    // Texts in yyyymmdd form sort in date order, so a plain comparison is enough.
    ASSERT_GT(d.date, prev->date);
    if (d.mm == 2 && d.dd == 29) ++leap_days;
    prev = &d;
  }
  // The leap years are 2000, 2004 and so on to 2096: 96 / 4 + 1 = 25.
  EXPECT_EQ(leap_days, 25);
  EXPECT_EQ(prev->date, "20991231");
}

// One instant and the text each of the six formatters must give for it.
struct FormatCase {
  int64_t t;
  const char* timestamp;
  const char* datetime;
  const char* ymdhms;
  const char* logtime;
  const char* hhmmss;
  const char* hhmm;
};

TEST(DateTimeHelperTest, Formatters) {
  // Milliseconds get at least two digits but are not filled to three: 5 gives .05, 50 gives .50
  // and 123 gives .123. Before the base, the timestamp has no fraction at all while the log time
  // ends in .000.
  const FormatCase cases[] = {
      {kBase + 5, "20000101 00:00:00.05", "20000101 00:00:00", "20000101000000", "00:00:00.05", "000000",
       "0000"},
      {kBase + 50, "20000101 00:00:00.50", "20000101 00:00:00", "20000101000000", "00:00:00.50", "000000",
       "0000"},
      {946722600000, "20000101 10:30:00.00", "20000101 10:30:00", "20000101103000", "10:30:00.00", "103000",
       "1030"},
      {1740787200000 + 23 * MILLIS_PER_HOUR + 59 * MILLIS_PER_MINUTE + 9 * 1000 + 123,
       "20250301 23:59:09.123", "20250301 23:59:09", "20250301235909", "23:59:09.123", "235909", "2359"},
      // Before the base every formatter gives its fixed text.
      {kBase - 1, "20000101 00:00:00", "20000101 00:00:00", "20000101000000", "00:00:00.000", "000000",
       "0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(Timestamp(c.t), c.timestamp);
    EXPECT_EQ(Datetime(c.t), c.datetime);
    EXPECT_EQ(Ymdhms(c.t), c.ymdhms);
    EXPECT_EQ(Logtime(c.t), c.logtime);
    EXPECT_EQ(Hhmmss(c.t), c.hhmmss);
    EXPECT_EQ(Hhmm(c.t), c.hhmm);
  }
}

TEST(DateTimeHelperTest, Units) {
  // 12345 ms is 12.345 s, so t is 13:47:12.345 on 2025-03-01.
  const int64_t t = 1740787200000 + 13 * MILLIS_PER_HOUR + 47 * MILLIS_PER_MINUTE + 12345;
  const int64_t since = t - kBase;
  EXPECT_EQ(GetTimeUnit(t), since);
  // Units are whole periods since 2000, not 1970: this day is number 9191.
  EXPECT_EQ(GetDateUnit(t), since / 86400000);
  EXPECT_EQ(GetHourUnit(t), since / 3600000);
  EXPECT_EQ(GetTenMinUnit(t), since / 600000);
  EXPECT_EQ(GetFiveMinUnit(t), since / 300000);
  EXPECT_EQ(GetMinUnit(t), since / 60000);
  // Reversing a unit gives the start of its period, here 13:00:00, because the division dropped
  // the rest. The minute below likewise returns to 13:47:00.
  EXPECT_EQ(ReverseHourUnit(GetHourUnit(t)), t - 47 * MILLIS_PER_MINUTE - 12345);
  EXPECT_EQ(ReverseUnit(GetMinUnit(t), MILLIS_PER_MINUTE), t - 12345);
  EXPECT_EQ(GetDateMillis(t), 13 * MILLIS_PER_HOUR + 47 * MILLIS_PER_MINUTE + 12345);
  EXPECT_EQ(GetDateStartTime(t), 1740787200000);
  EXPECT_EQ(GetHour(t), 13);
  EXPECT_EQ(GetMM(t), 47);
  // Before the base the time-of-day helpers give 0.
  EXPECT_EQ(GetDateMillis(12345), 0);
  EXPECT_EQ(GetHour(12345), 0);
  EXPECT_EQ(GetMM(12345), 0);
  // Unlike the helpers above, this one hands an instant before the base back unchanged.
  EXPECT_EQ(GetDateStartTime(12345), 12345);
}

TEST(DateTimeHelperTest, YmdTime) {
  // Empty text means 0, not the base. Years outside the table are clamped to its ends, and
  // whatever follows the eighth character is ignored, so a name such as "20250301.log" works.
  const std::pair<const char*, int64_t> cases[] = {
      {"", 0},
      {"20000101", kBase},
      {"20000229", 951782400000},
      {"20250301", 1740787200000},
      {"20991231", 4102358400000},
      {"21000101", 4102444800000},  // after 2099: start of 2100-01-01
      {"29991231", 4102444800000},
      {"19991231", kBase},  // before 2000: the base
      {"20250301.log", 1740787200000},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(GetYmdTime(text), want) << text;
  }
}

// Being eight characters long is not enough: "2025-3-1" fails on its dashes, 20250230 and 20230229
// on the length of February, and the others on month 00, month 13, a missing digit or letters.
TEST(DateTimeHelperTest, YmdTimeRejectsMalformedDates) {
  for (const char* text :
       {"2025030", "2025-3-1", "20250230", "20250001", "20251301", "20230229", "abcdefgh"}) {
    EXPECT_THROW(GetYmdTime(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace morvia::dateutil
