/*
 * Copies an environment variable's text, keeping an unset one (none) apart from an empty one.
 */
#include "lib/config/conffile/properties.h"

#include <cstdlib>

namespace morvia::conffile {

std::optional<std::string> SystemEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace morvia::conffile
