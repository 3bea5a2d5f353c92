/*
 * Keeps one calendar helper for each zone name in a process-wide map guarded by a mutex. Entries
 * are never removed and sit behind unique_ptr, so the returned references stay valid as the map
 * grows.
 */
#include "lib/util/dateutil/date_util.h"

#include <map>
#include <memory>
#include <mutex>

#include "lib/util/dateutil/zone_info.h"

namespace morvia::dateutil {
namespace {

constexpr int64_t kUtcBaseTime = 946684800000;  // 2000-01-01 00:00:00 UTC
constexpr int64_t kBaseLocalSeconds = kUtcBaseTime / 1000;

struct Registry {
  std::mutex lock;
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::unique_ptr<DateTimeHelper>, std::less<>> helpers;
};

Registry& Helpers() {
  static Registry* registry = new Registry();  // outlives every static user
  return *registry;
}

}  // namespace

const DateTimeHelper& DefaultHelper() {
  // Cached so that later calls skip the lock and the lookup.
  static const DateTimeHelper* helper = &GetDateTimeHelper("");
  return *helper;
}

const DateTimeHelper& GetDateTimeHelper(std::string_view zone) {
  Registry& r = Helpers();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.helpers.find(zone);
  if (it != r.helpers.end()) return *it->second;
  int64_t base = kUtcBaseTime;
  // The base is the zone's own midnight: nine hours ahead of UTC, it is 946652400000.
  if (!zone.empty()) base = ZoneLocalToUtcMillis(zone, kBaseLocalSeconds).value_or(kUtcBaseTime);
  auto helper = std::make_unique<DateTimeHelper>(base);
  const DateTimeHelper& ref = *helper;
  r.helpers.emplace(std::string(zone), std::move(helper));
  return ref;
}

std::string TimeStampNow() { return DefaultHelper().Timestamp(Now()); }

}  // namespace morvia::dateutil
