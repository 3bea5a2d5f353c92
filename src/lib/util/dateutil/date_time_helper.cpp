/*
 * Answers calendar questions from a table of consecutive days that the constructor fills in one
 * pass, together with the index of each month's first day. DayOf() and GetDateMillis() split a
 * time into its day and the rest, and the formatters join the two as text. GetYmdTime() goes the
 * other way, from a date text through the month index to a start time. Nothing changes after
 * construction, so threads can share a helper without locking.
 */
#include "lib/util/dateutil/date_time_helper.h"

#include <cstdio>
#include <stdexcept>

namespace morvia::dateutil {
namespace {

// Day keeps views of these literals, which live as long as the program.
constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thr", "Fri", "Sat", "Sun"};
constexpr int kFirstWeekday = 5;  // 2000-01-01 was a Saturday

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Appends `v` with a leading zero below 10; larger numbers in full.
void Append2(std::string& out, int64_t v) {
  if (v >= 0 && v < 10) out += '0';
  out += std::to_string(v);
}

struct DayClock {
  int64_t hh, mm, ss, ms;
};

DayClock ClockOf(int64_t day_millis) {
  return DayClock{day_millis / MILLIS_PER_HOUR, day_millis / MILLIS_PER_MINUTE % 60,
                  day_millis / MILLIS_PER_SECOND % 60, day_millis % MILLIS_PER_SECOND};
}

// Callers pass at most four characters, so the int cannot overflow.
int ParseDigits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') throw std::invalid_argument("not a YYYYMMDD date");
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

DateTimeHelper::DateTimeHelper(int64_t base_time) : base_time_(base_time) {
  days_.reserve(kDateTableSize);
  int y = 2000, m = 1, d = 1;
  char text[40];
  for (int k = 0; k < kDateTableSize; ++k) {
    // The table runs on into 2109, past the years month_start_ has room for; the test keeps the
    // write in bounds.
    if (d == 1 && y - 2000 < kYears) month_start_[y - 2000][m - 1] = k;
    std::snprintf(text, sizeof text, "%d%02d%02d", y, m, d);
    // Day 0 takes index 5, "Sat"; day 2 takes (5 + 2) % 7 = 0, "Mon".
    days_.push_back(Day{y, m, d, text, kWeekdays[(kFirstWeekday + k) % 7], base_time_ + k * MILLIS_PER_DAY});
    if (++d > DaysInMonth(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
}

const Day& DateTimeHelper::DayOf(int64_t t) const {
  // Without this test, a time more than a day before the base would give a negative index.
  if (t < base_time_) return days_.front();
  int64_t idx = (t - base_time_) / MILLIS_PER_DAY;
  // Past the table the date stays at the last day, while GetDateMillis() keeps counting through
  // each day.
  if (idx >= static_cast<int64_t>(days_.size())) return days_.back();
  return days_[static_cast<size_t>(idx)];
}

int64_t DateTimeHelper::GetDateMillis(int64_t t) const {
  if (t < base_time_) return 0;
  return (t - base_time_) % MILLIS_PER_DAY;
}

// For example, one day plus 3723005 ms after the base gives "20000102 01:02:03.05". The fixed text
// for times before the base has no milliseconds.
std::string DateTimeHelper::Timestamp(int64_t t) const {
  if (t < base_time_) return "20000101 00:00:00";
  DayClock c = ClockOf(GetDateMillis(t));
  std::string out = DayOf(t).date;
  out += ' ';
  Append2(out, c.hh);
  out += ':';
  Append2(out, c.mm);
  out += ':';
  Append2(out, c.ss);
  out += '.';
  Append2(out, c.ms);
  return out;
}

std::string DateTimeHelper::Datetime(int64_t t) const {
  if (t < base_time_) return "20000101 00:00:00";
  DayClock c = ClockOf(GetDateMillis(t));
  std::string out = DayOf(t).date;
  out += ' ';
  Append2(out, c.hh);
  out += ':';
  Append2(out, c.mm);
  out += ':';
  Append2(out, c.ss);
  return out;
}

std::string DateTimeHelper::Ymdhms(int64_t t) const {
  if (t < base_time_) return "20000101000000";
  DayClock c = ClockOf(GetDateMillis(t));
  std::string out = DayOf(t).date;
  Append2(out, c.hh);
  Append2(out, c.mm);
  Append2(out, c.ss);
  return out;
}

std::string DateTimeHelper::Logtime(int64_t t) const {
  if (t < base_time_) return "00:00:00.000";
  DayClock c = ClockOf(GetDateMillis(t));
  std::string out;
  Append2(out, c.hh);
  out += ':';
  Append2(out, c.mm);
  out += ':';
  Append2(out, c.ss);
  out += '.';
  Append2(out, c.ms);
  return out;
}

std::string DateTimeHelper::Hhmmss(int64_t t) const {
  if (t < base_time_) return "000000";
  DayClock c = ClockOf(GetDateMillis(t));
  std::string out;
  Append2(out, c.hh);
  Append2(out, c.mm);
  Append2(out, c.ss);
  return out;
}

std::string DateTimeHelper::Hhmm(int64_t t) const {
  if (t < base_time_) return "0000";
  DayClock c = ClockOf(GetDateMillis(t));
  std::string out;
  Append2(out, c.hh);
  Append2(out, c.mm);
  return out;
}

int64_t DateTimeHelper::GetYmdTime(std::string_view yyyymmdd) const {
  if (yyyymmdd.empty()) return 0;
  if (yyyymmdd.size() < 8) throw std::invalid_argument("date text shorter than YYYYMMDD");
  int y = ParseDigits(yyyymmdd.substr(0, 4));
  int m = ParseDigits(yyyymmdd.substr(4, 2));
  int d = ParseDigits(yyyymmdd.substr(6, 2));
  // The month is checked first because DaysInMonth() indexes an array with it. The test also
  // precedes the year limits, so an impossible date throws even in a year outside the table.
  if (m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) throw std::invalid_argument("no such day");
  if (y < 2000) return base_time_;
  // The 100 years hold 25 leap days, 36525 days in all, so this is the start of 2100-01-01.
  if (y - 2000 >= kYears) return base_time_ + kTableDays * MILLIS_PER_DAY;
  // "20000301" looks up month_start_[0][2] = 31 + 29 = 60 and adds 1 - 1, giving the base plus 60
  // days.
  return days_[static_cast<size_t>(month_start_[y - 2000][m - 1] + d - 1)].time;
}

}  // namespace morvia::dateutil
