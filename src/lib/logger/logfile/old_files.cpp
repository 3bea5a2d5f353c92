/*
 * Finds dated log files by name and deletes those past their keeping time. DatePart picks the date
 * out of the name, and ClearOldFiles turns it into a day number to compare with today.
 */
#include "lib/logger/logfile/old_files.h"

#include <exception>
#include <string>
#include <system_error>

#include "lib/util/dateutil/date_util.h"

namespace morvia::logfile {

namespace fs = std::filesystem;

std::optional<std::string_view> DatePart(std::string_view name, std::string_view log_id) {
  // The size test comes first because it makes the index of the "-" valid.
  if (name.size() <= log_id.size() || name.substr(0, log_id.size()) != log_id || name[log_id.size()] != '-') {
    return std::nullopt;
  }
  size_t dot = name.rfind('.');
  size_t dash = name.rfind('-');
  if (dot == std::string_view::npos || dash == std::string_view::npos || dash >= dot || dot - dash != 9) {
    return std::nullopt;
  }
  return name.substr(dash + 1, 8);
}

void ClearOldFiles(const fs::path& dir, std::string_view log_id, int64_t today, int keep_days,
                   logger::Logger& log) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;  // no directory yet: nothing to clear
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    try {
      std::error_code st_ec;
      // is_regular_file follows links, so links need their own test.
      if (!entry.is_regular_file(st_ec) || entry.is_symlink(st_ec)) continue;
      auto date = DatePart(name, log_id);
      if (!date) continue;
      int64_t day = dateutil::GetDateUnit(dateutil::GetYmdTime(*date));
      // With today 100 and keep_days 7, day 93 stays and day 92 goes.
      if (today - day <= keep_days) continue;
      std::error_code rm_ec;
      // False without an error means the file was already gone, which is not worth reporting.
      if (!fs::remove(entry.path(), rm_ec) && rm_ec) {
        log.Error("MV10007", " File Remove Error", rm_ec.message(), name);
      }
    } catch (const std::exception& e) {
      log.Error("MV10006", " File Delete Error", e.what(), name);
    }
  }
}

}  // namespace morvia::logfile
