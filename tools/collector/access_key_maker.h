// Makes the access key an agent is configured with from a project code and
// the project's secret.
#pragma once

#include <cstdint>
#include <string>

#include "lib/io/bytes.h"

namespace morvia::collector {

// The project code as a decimal and the secret as a blob, zero-padded to
// whole 8-byte pieces, each piece as a base-32 number, joined by "-".
std::string MakeAccessKey(int64_t pcode, io::ByteView secret);

// n random bytes from the system's generator.
io::Bytes RandomBytes(size_t n);

}  // namespace morvia::collector
