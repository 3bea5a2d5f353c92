// The agent's access key: pieces of base-32 numbers that together carry the
// project code and the secret of the identity cipher. The key is a credential:
// nothing here logs it or puts it in an error.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/io/bytes.h"

namespace morvia::crypto {

struct AccessKey {
  int64_t pcode = 0;
  io::Bytes secret;
};

// Decodes the pieces between "-" into 8 big-endian bytes each, then reads a
// decimal (the project code) and a blob (the secret) from their start. Raises
// io::ReadError when the bytes end before either field starts.
AccessKey Parse(std::string_view accessKey);

}  // namespace morvia::crypto
