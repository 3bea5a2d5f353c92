#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "lib/logger/logger.h"

namespace morvia::logfile {

// The 8-character date part of a dated log file of `log_id`
// ("<log_id>-<name>-yyyyMMdd.<ext>"): the name begins with log_id and "-",
// and its last "-" lies exactly 9 characters before its last ".".
std::optional<std::string_view> DatePart(std::string_view file_name, std::string_view log_id);

// Deletes the regular files of `log_id` in `dir` whose date lies more than
// `keep_days` days before day `today` (a day number of the default date
// helper). Files of other ids, stack dumps and profiles are left alone.
// Faults go to `log`: "MV10007" for a failed deletion, "MV10006" for a file
// that could not be checked; the next cleanup tries again.
void ClearOldFiles(const std::filesystem::path& dir, std::string_view log_id, int64_t today, int keep_days,
                   logger::Logger& log);

}  // namespace morvia::logfile
