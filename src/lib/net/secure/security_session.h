// The session keys the collector hands out at every connect.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/io/bytes.h"
#include "lib/logger/logger.h"
#include "lib/util/crypto/cypher.h"

namespace morvia::secure {

class SecurityMaster;

// One set of keys, never changed once installed: a connection and every frame
// written on it use the same set even while a reconnect installs the next.
struct SessionKeys {
  int32_t TRANSFER_KEY = 0;
  io::Bytes SECURE_KEY;
  int32_t HIDE_KEY = 0;
  std::shared_ptr<const crypto::Cypher> Cypher;  // null until a key exchange
};

class SecuritySession {
 public:
  // Installs the keys of a key exchange reply: decrypted with the identity
  // cipher (levels above 0), then TRANSFER_KEY, SECURE_KEY, HIDE_KEY and the
  // public IP, which goes to the identity. Raises io::ReadError on a reply
  // that is empty, short, not whole cipher blocks, holds a secure key of
  // another length than the cipher's, or anything but zero padding after the
  // public IP; nothing is installed then.
  std::shared_ptr<const SessionKeys> UpdateNetCypherKey(io::ByteView reply, SecurityMaster& master,
                                                        int cypherLevel, std::shared_ptr<logger::Logger> log);

  std::shared_ptr<const SessionKeys> Keys() const;
  int32_t TRANSFER_KEY() const { return Keys()->TRANSFER_KEY; }
  int32_t HIDE_KEY() const { return Keys()->HIDE_KEY; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const SessionKeys> keys_ = std::make_shared<const SessionKeys>();
};

}  // namespace morvia::secure
