// The syntax of the properties file: key/value lines with comments,
// separators, continuation lines and escapes. References are left as written.
#pragma once

#include <string_view>

#include "lib/config/conffile/properties.h"
#include "lib/util/result/result.h"

namespace morvia::conffile {

// Fails with "premature EOF" or "invalid unicode literal", followed by the
// line number; a key that occurs more than once keeps its last value.
result::Result<Properties> ReadProperties(std::string_view text);

}  // namespace morvia::conffile
