#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/dateutil/constants.h"
#include "lib/util/dateutil/day.h"

namespace morvia::dateutil {

// Precomputed calendar of one time zone from 2000-01-01: every day starts at
// BaseTime() + k * MILLIS_PER_DAY exactly (no daylight-saving shifts), so a
// day is a division and an array lookup away. Built once, read-only after.
class DateTimeHelper {
 public:
  static constexpr int kYears = 100;        // 2000 .. 2099
  static constexpr int kTableDays = 36525;  // days of those years
  static constexpr int kDateTableSize = 40000;

  // `base_time` is 2000-01-01 00:00:00.000 in the helper's zone, in ms.
  explicit DateTimeHelper(int64_t base_time);

  DateTimeHelper(const DateTimeHelper&) = delete;
  DateTimeHelper& operator=(const DateTimeHelper&) = delete;

  int64_t BaseTime() const { return base_time_; }

  // The day holding `t`; times before the base map to the first day, times
  // past the table to its last day.
  const Day& DayOf(int64_t t) const;

  std::string Yyyymmdd(int64_t t) const { return DayOf(t).date; }
  std::string Weekday(int64_t t) const { return std::string(DayOf(t).wday); }

  // "YYYYMMDD HH:MM:SS.ms"; two-digit fields get a leading zero below 10
  // only, milliseconds included (5 ms is "05", 123 ms "123").
  std::string Timestamp(int64_t t) const;
  std::string Datetime(int64_t t) const;  // "YYYYMMDD HH:MM:SS"
  std::string Ymdhms(int64_t t) const;    // "YYYYMMDDHHMMSS"
  std::string Logtime(int64_t t) const;   // "HH:MM:SS.ms"
  std::string Hhmmss(int64_t t) const;    // "HHMMSS"
  std::string Hhmm(int64_t t) const;      // "HHMM"

  int64_t GetTimeUnit(int64_t t) const { return t - base_time_; }
  int64_t GetDateUnit(int64_t t) const { return (t - base_time_) / MILLIS_PER_DAY; }
  int64_t GetHourUnit(int64_t t) const { return (t - base_time_) / MILLIS_PER_HOUR; }
  int64_t GetTenMinUnit(int64_t t) const { return (t - base_time_) / MILLIS_PER_TEN_MINUTE; }
  int64_t GetFiveMinUnit(int64_t t) const { return (t - base_time_) / MILLIS_PER_FIVE_MINUTE; }
  int64_t GetMinUnit(int64_t t) const { return (t - base_time_) / MILLIS_PER_MINUTE; }
  int64_t ReverseHourUnit(int64_t u) const { return u * MILLIS_PER_HOUR + base_time_; }
  int64_t ReverseUnit(int64_t u, int64_t ms) const { return u * ms + base_time_; }

  // Milliseconds since the start of the day; 0 before the base.
  int64_t GetDateMillis(int64_t t) const;
  int64_t GetDateStartTime(int64_t t) const { return t - GetDateMillis(t); }
  int GetHour(int64_t t) const { return static_cast<int>(GetDateMillis(t) / MILLIS_PER_HOUR); }
  int GetMM(int64_t t) const { return static_cast<int>(GetDateMillis(t) / MILLIS_PER_MINUTE % 60); }

  // Start of the day named "YYYYMMDD" (only the first 8 characters count).
  // "" gives 0, years before 2000 the base, years after 2099 the start of
  // 2100-01-01. Throws std::invalid_argument for a text that is not 8 digits
  // or names a month or day that does not exist: callers pass computed dates.
  int64_t GetYmdTime(std::string_view yyyymmdd) const;

 private:
  int64_t base_time_;
  std::vector<Day> days_;                                  // kDateTableSize days in order from the base
  std::array<std::array<int, 12>, kYears> month_start_{};  // index of each month's first day
};

}  // namespace morvia::dateutil
