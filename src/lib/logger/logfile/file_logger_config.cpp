/*
 * Maps level names to the numbers FileLogger compares entries against.
 */
#include "lib/logger/logfile/file_logger_config.h"

#include <strings.h>

#include <string>

namespace morvia::logfile {

int LogLevel(std::string_view name) {
  // strcasecmp needs a terminating zero, which a string_view does not promise.
  std::string n(name);
  if (::strcasecmp(n.c_str(), "error") == 0) return 3;
  if (::strcasecmp(n.c_str(), "warn") == 0) return 2;
  if (::strcasecmp(n.c_str(), "info") == 0) return 1;
  if (::strcasecmp(n.c_str(), "debug") == 0) return 0;
  return 2;
}

}  // namespace morvia::logfile
