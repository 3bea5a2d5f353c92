/*
 * Packs a project code and secret into bytes and writes them as base-32 numbers, and draws random
 * bytes.
 */
#include "tools/collector/access_key_maker.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "lib/io/data_output_x.h"
#include "lib/util/hexa32/hexa32.h"

namespace morvia::collector {

std::string MakeAccessKey(int64_t pcode, io::ByteView secret) {
  io::DataOutputX out;
  out.WriteDecimal(pcode).WriteBlob(secret);
  io::Bytes bytes = out.TakeBytes();
  // Rounds up to a multiple of 8: 13 bytes become 16, and 16 stay 16.
  bytes.resize((bytes.size() + 7) / 8 * 8, 0);
  std::string key;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t v = 0;
    // The first byte ends up highest, so the text does not depend on the machine's byte order.
    for (size_t j = 0; j < 8; ++j) v = (v << 8) | bytes[i + j];
    if (!key.empty()) key += '-';
    key += hexa32::ToString32(static_cast<int64_t>(v));
  }
  return key;
}

io::Bytes RandomBytes(size_t n) {
  io::Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
  return b;
}

}  // namespace morvia::collector
