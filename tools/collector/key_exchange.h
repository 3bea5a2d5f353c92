// The collector's half of the key exchange: check the agent's request and
// hand out fresh session keys.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/io/bytes.h"
#include "lib/net/secure/security_session.h"
#include "lib/util/crypto/access_key.h"
#include "lib/util/result/result.h"
#include "tools/collector/frame_io.h"

namespace morvia::collector {

struct KeyRequest {
  int level = 0;  // cipher level in bits
  std::string oname;
  int32_t ip = 0;
};

// The cipher level a key exchange frame asks for: 128 for code 255, the
// transfer-key slot's level for code 253. Refuses other codes and levels the
// cipher cannot serve.
result::Result<int> RequestedLevel(uint8_t code, int32_t transferKey);

// Checks a key exchange request against the project: its project code, the
// greeting inside the (decrypted) message, and that the object id is the
// CRC-32 of the object name.
result::Result<KeyRequest> OpenKeyRequest(const Frame& request, const crypto::AccessKey& project);

// Fresh transfer, secure and hide keys for one connection.
std::shared_ptr<const secure::SessionKeys> NewSessionKeys(int level);

// The reply payload: transfer key, secure key, hide key and the agent's
// address as seen here, encrypted with the project's identity cipher.
io::Bytes BuildKeyReply(const secure::SessionKeys& keys, const crypto::AccessKey& project, int level,
                        int32_t publicIp);

// The agent side's cipher from the project secret, for the given level.
crypto::Cypher IdentityCypher(const crypto::AccessKey& project, int level);

}  // namespace morvia::collector
