/*
 * Chooses how a frame's bytes are protected from the low two bits of its flag or code, using the
 * keys the caller passes in. A cipher level of 0 bypasses that choice in both directions.
 */
#include "lib/net/secure/payload.h"

#include "lib/lang/pack/pack_io.h"
#include "lib/net/secure/constants.h"

namespace morvia::secure {

Payload BuildPayload(int cypherLevel, uint8_t flag, pack::Pack& p, const SessionKeys& keys) {
  if (cypherLevel == 0) return {pack::ToBytesPack(p), "Send NET_NORMAL "};
  switch (flag & 3) {
    case NET_SECURE_HIDE:
      if (keys.Cypher) {
        io::Bytes b = pack::ToBytesPack(p);
        keys.Cypher->Hide(b);
        return {std::move(b), "Send NET_SECURE_HIDE "};
      }
      return {pack::ToBytesPack(p), "Send NET_SECURE_HIDE Default "};
    case NET_SECURE_CYPHER:
      if (keys.Cypher) {
        // The level counts bits and the pack writer gets bytes: level 128 passes 128 / 8 = 16.
        return {keys.Cypher->Encrypt(pack::ToBytesPackECB(p, cypherLevel / 8)), "Send NET_SECURE_CYPHER "};
      }
      return {pack::ToBytesPack(p), "Send NET_SECURE_CYPHER Default "};
    default:
      return {pack::ToBytesPack(p), "Send Default "};
  }
}

io::Bytes OpenPayload(int cypherLevel, uint8_t code, io::Bytes data, const SessionKeys& keys) {
  if (cypherLevel == 0) return data;
  switch (code & 3) {
    case NET_SECURE_HIDE:
      // Hide works in place and also undoes itself: BuildPayload makes the same call when sending.
      if (keys.Cypher) keys.Cypher->Hide(data);
      return data;
    case NET_SECURE_CYPHER:
      return keys.Cypher ? keys.Cypher->Decrypt(data) : data;
    default:
      return {};
  }
}

}  // namespace morvia::secure
