// The tag block shared by tag-count and log-sink packs.
#pragma once

#include <cstdint>

#include "lib/io/data_output_x.h"
#include "lib/lang/value/map_value.h"

namespace morvia::pack {

// The tagged tag map (80 + body).
io::Bytes TagSetBytes(const value::MapValue& tags);

// Writes the tag hash as a decimal, then the tagged tags. A hash of 0 with
// tags present is computed over exactly the bytes written and stored, so
// later writes reuse it.
void WriteTagSet(io::DataOutputX& out, const value::MapValue& tags, int64_t& hash);

}  // namespace morvia::pack
