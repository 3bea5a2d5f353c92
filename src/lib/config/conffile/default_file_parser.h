// Reads a properties file's text into the settings it gives: syntax, then
// references, then empty values left out. Pure: text (and the environment
// for references the file does not resolve) in, settings or an error out.
#pragma once

#include <functional>
#include <string_view>

#include "lib/config/conffile/properties.h"
#include "lib/util/result/result.h"

namespace morvia::conffile {

using Parser = std::function<result::Result<Properties>(std::string_view text)>;

result::Result<Properties> DefaultFileParser(std::string_view text, const EnvLookup& env);

// DefaultFileParser over the process environment.
Parser DefaultParser();

}  // namespace morvia::conffile
