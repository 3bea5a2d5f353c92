/*
 * Turns a key exchange reply into an immutable key set and swaps it in as the current one. All
 * checks and the building of the cipher come before the swap, so a reply that raises an error
 * leaves the previous keys and public IP in place. The mutex guards just the pointer; holders of
 * an older set keep using it undisturbed.
 */
#include "lib/net/secure/security_session.h"

#include <algorithm>

#include "lib/io/data_input_x.h"
#include "lib/io/read_error.h"
#include "lib/net/secure/security_master.h"

namespace morvia::secure {

std::shared_ptr<const SessionKeys> SecuritySession::UpdateNetCypherKey(io::ByteView reply,
                                                                       SecurityMaster& master,
                                                                       int cypherLevel,
                                                                       std::shared_ptr<logger::Logger> log) {
  if (reply.empty()) throw io::ReadError("key exchange reply is empty");
  io::Bytes plain(reply.begin(), reply.end());
  // At level 0 the reply is read as plain bytes and the identity cipher is not needed.
  if (cypherLevel > 0) {
    auto identity = master.Cypher();
    if (!identity) throw io::ReadError("no identity cypher");
    // A reply that is not whole cipher blocks cannot come from our collector.
    if (identity->Block() > 0 && reply.size() % static_cast<size_t>(identity->Block()) != 0) {
      throw io::ReadError("key exchange reply of " + std::to_string(reply.size()) +
                          " bytes is not whole cipher blocks");
    }
    plain = identity->Decrypt(reply);
  }
  io::DataInputX in(std::move(plain));
  auto keys = std::make_shared<SessionKeys>();
  // The reads must follow the order of the fields in the reply, as each one starts where the last
  // ended.
  keys->TRANSFER_KEY = in.ReadInt();
  keys->SECURE_KEY = in.ReadBlob();
  keys->HIDE_KEY = in.ReadInt();
  const int32_t publicIp = in.ReadInt();
  // Anything decrypts to something: only the exact layout, with a secure key
  // of the cipher's length and nothing but the encryption's zero padding
  // after it, shows that the collector knows the project secret.
  const size_t block = cypherLevel > 0 ? static_cast<size_t>(cypherLevel / 8) : 0;
  // At level 128 the key must be exactly 16 bytes long.
  if (block > 0 && keys->SECURE_KEY.size() != block) {
    throw io::ReadError("key exchange reply holds a secure key of " + std::to_string(keys->SECURE_KEY.size()) +
                        " bytes, not " + std::to_string(block));
  }
  const io::Bytes rest = in.ReadBytes(static_cast<int64_t>(in.Available()));
  const bool zeros = std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; });
  // At level 128 up to 15 zero bytes may follow the public IP, while 16 are refused; at level 0
  // nothing may follow.
  if (!zeros || (block > 0 && rest.size() >= block) || (block == 0 && !rest.empty())) {
    throw io::ReadError("key exchange reply has " + std::to_string(rest.size()) + " bytes after its keys");
  }
  keys->Cypher = std::make_shared<const crypto::Cypher>(crypto::NewCypher(
      keys->SECURE_KEY, keys->HIDE_KEY, {crypto::WithCypherLevel(cypherLevel), crypto::WithLogger(log)}));
  master.SetPublicIp(publicIp);
  std::lock_guard g(mu_);
  keys_ = std::move(keys);
  // Read under the same lock, so the caller gets the set just installed and not one from a
  // concurrent exchange.
  return keys_;
}

std::shared_ptr<const SessionKeys> SecuritySession::Keys() const {
  std::lock_guard g(mu_);
  return keys_;
}

}  // namespace morvia::secure
