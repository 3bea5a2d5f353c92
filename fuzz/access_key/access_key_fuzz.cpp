// Access keys come from the configuration file; decoding one must never
// crash, and the base-32 texts must convert both ways without loss.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lib/io/read_error.h"
#include "lib/util/crypto/access_key.h"
#include "lib/util/crypto/cypher.h"
#include "lib/util/hexa32/hexa32.h"

using namespace morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const int64_t n = hexa32::ToLong32(text);
  // The round trip starts from the number, not the text, so an input that ToString32 would spell
  // differently still passes.
  if (hexa32::ToLong32(hexa32::ToString32(n)) != n) std::abort();
  // Raw bytes can form any 64-bit pattern, negative values and both extremes included; memcpy
  // reads them without needing aligned data.
  if (size >= 8) {
    int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    if (hexa32::ToLong32(hexa32::ToString32(raw)) != raw) std::abort();
  }

  try {
    const crypto::AccessKey key = crypto::Parse(text);
    const crypto::Cypher c = crypto::NewCypher(key.secret, static_cast<int32_t>(key.pcode));
    const io::Bytes enc = c.Encrypt(key.secret);
    const io::Bytes dec = c.Decrypt(enc);
    // Only the prefix is compared, so Decrypt may return more bytes than the secret had; testing
    // the size first keeps std::equal inside dec.
    if (dec.size() < key.secret.size() || !std::equal(key.secret.begin(), key.secret.end(), dec.begin())) {
      std::abort();
    }
  } catch (const io::ReadError&) {
  }
  return 0;
}
