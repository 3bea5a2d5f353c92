#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvia::dateutil {

// Offset to UTC in seconds of zone `zone` at the UTC instant `utc_seconds`,
// read from the system's zone database (TZif files under $TZDIR, by default
// /usr/share/zoneinfo). Empty when the name is not a plain zone name or the
// file is missing or malformed. Only the transition table is used: the rule
// string that extends it past its last entry is not, which is fine for the
// dates this agent asks about (the start of 2000).
std::optional<int32_t> ZoneOffsetAt(std::string_view zone, int64_t utc_seconds);

// UTC instant in ms of local midnight `local_seconds` (seconds since the epoch
// as if the local wall clock were UTC) in `zone`.
std::optional<int64_t> ZoneLocalToUtcMillis(std::string_view zone, int64_t local_seconds);

}  // namespace morvia::dateutil
