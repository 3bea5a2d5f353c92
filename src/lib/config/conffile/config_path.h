// Where the configuration file lives.
#pragma once

#include <string>

#include "lib/config/conffile/properties.h"
#include "lib/util/result/result.h"

namespace morvia::conffile {

inline constexpr const char* kDefaultConfigFile = "morvia.conf";

// The directory is MORVIA_CONFIG_HOME when set and not empty, else `home_path`,
// else MORVIA_HOME, else "."; the name is MORVIA_CONFIG when set and not empty,
// else "morvia.conf". References in the joined path are expanded.
result::Result<std::string> ConfigFilePath(const std::string& home_path, const EnvLookup& env);

}  // namespace morvia::conffile
