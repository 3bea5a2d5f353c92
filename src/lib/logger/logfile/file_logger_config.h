#pragma once

#include <string>
#include <string_view>

namespace morvia::logfile {

// Settings of one FileLogger, with the defaults every logger of the agent runs with.
struct FileLoggerConfig {
  int level = 2;                  // lowest level of the levelled operations: 0 debug .. 3 error
  bool rotation_enabled = true;   // one file per day, dated in its name
  int keep_days = 7;              // dated files older than this many days are deleted
  int cache_interval = 10;        // seconds an entry with the same throttle key is dropped; <= 0 disables
  std::string oname = "boot";     // name part of the file name
  std::string log_id = "morvia";  // id part of the file name
  std::string home_path;          // empty: $MORVIA_HOME, else "./"
  bool is_stdout = false;         // Println entries also go to standard output
};

// Level by name, case-insensitive: "error" 3, "warn" 2, "info" 1, "debug" 0, anything else 2.
int LogLevel(std::string_view name);

}  // namespace morvia::logfile
