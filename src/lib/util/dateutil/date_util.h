#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/util/dateutil/constants.h"
#include "lib/util/dateutil/date_time_helper.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::dateutil {

// The process-wide helper of the empty zone name (UTC).
const DateTimeHelper& DefaultHelper();

// The helper of a zone from the system's zone database, built on first request
// and kept for the life of the process. The empty name is UTC; a name that is
// not in the database falls back to UTC as well.
const DateTimeHelper& GetDateTimeHelper(std::string_view zone);

// Timestamp() of the default helper at the server-adjusted now.
std::string TimeStampNow();

// The default helper's operations, for the common case.
inline std::string Yyyymmdd(int64_t t) { return DefaultHelper().Yyyymmdd(t); }
inline std::string Weekday(int64_t t) { return DefaultHelper().Weekday(t); }
inline std::string Timestamp(int64_t t) { return DefaultHelper().Timestamp(t); }
inline std::string Datetime(int64_t t) { return DefaultHelper().Datetime(t); }
inline std::string Ymdhms(int64_t t) { return DefaultHelper().Ymdhms(t); }
inline std::string Logtime(int64_t t) { return DefaultHelper().Logtime(t); }
inline std::string Hhmmss(int64_t t) { return DefaultHelper().Hhmmss(t); }
inline std::string Hhmm(int64_t t) { return DefaultHelper().Hhmm(t); }
inline int64_t GetTimeUnit(int64_t t) { return DefaultHelper().GetTimeUnit(t); }
inline int64_t GetDateUnit(int64_t t) { return DefaultHelper().GetDateUnit(t); }
inline int64_t GetHourUnit(int64_t t) { return DefaultHelper().GetHourUnit(t); }
inline int64_t GetTenMinUnit(int64_t t) { return DefaultHelper().GetTenMinUnit(t); }
inline int64_t GetFiveMinUnit(int64_t t) { return DefaultHelper().GetFiveMinUnit(t); }
inline int64_t GetMinUnit(int64_t t) { return DefaultHelper().GetMinUnit(t); }
inline int64_t ReverseHourUnit(int64_t u) { return DefaultHelper().ReverseHourUnit(u); }
inline int64_t ReverseUnit(int64_t u, int64_t ms) { return DefaultHelper().ReverseUnit(u, ms); }
inline int64_t GetDateMillis(int64_t t) { return DefaultHelper().GetDateMillis(t); }
inline int64_t GetDateStartTime(int64_t t) { return DefaultHelper().GetDateStartTime(t); }
inline int GetHour(int64_t t) { return DefaultHelper().GetHour(t); }
inline int GetMM(int64_t t) { return DefaultHelper().GetMM(t); }
inline int64_t GetYmdTime(std::string_view yyyymmdd) { return DefaultHelper().GetYmdTime(yyyymmdd); }

}  // namespace morvia::dateutil
