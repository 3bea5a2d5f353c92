#include "lib/net/secure/security_session.h"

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
  keys->TRANSFER_KEY = in.ReadInt();
  keys->SECURE_KEY = in.ReadBlob();
  keys->HIDE_KEY = in.ReadInt();
  keys->Cypher = std::make_shared<const crypto::Cypher>(crypto::NewCypher(
      keys->SECURE_KEY, keys->HIDE_KEY, {crypto::WithCypherLevel(cypherLevel), crypto::WithLogger(log)}));
  const int32_t publicIp = in.ReadInt();
  master.SetPublicIp(publicIp);
  std::lock_guard g(mu_);
  keys_ = std::move(keys);
  return keys_;
}

std::shared_ptr<const SessionKeys> SecuritySession::Keys() const {
  std::lock_guard g(mu_);
  return keys_;
}

}  // namespace morvia::secure
