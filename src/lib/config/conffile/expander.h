// "${name}" references inside values: a key of the same file, itself expanded,
// or else the environment variable of that name (empty when unset).
#pragma once

#include <string>
#include <string_view>

#include "lib/config/conffile/properties.h"
#include "lib/util/result/result.h"

namespace morvia::conffile {

// References nested deeper than this fail with "expansion too deep".
inline constexpr int kMaxExpansionDepth = 64;

// Expands every value; keys whose value ends up empty are left out. Fails with
// "circular reference in:" and the chain of key=value lines, "malformed
// expression" or "expansion too deep".
result::Result<Properties> ExpandProperties(const Properties& raw, const EnvLookup& env);

// Expands references in a text that belongs to no file (a path), from the
// environment only.
result::Result<std::string> ExpandText(std::string_view text, const EnvLookup& env);

}  // namespace morvia::conffile
