#pragma once

#include <cstdint>

#include "lib/io/bytes.h"

namespace morvia::pack {

// Hash of a serialised tag set: the CRC-32 table walk, but in a 64-bit
// register with sign-extended table entries, as the collector computes it.
int64_t TagSetHash(io::ByteView bytes);

}  // namespace morvia::pack
