/*
 * Handles the collector's part in a key exchange. OpenKeyRequest gets the cipher level from
 * RequestedLevel, decrypts the message through IdentityCypher when that level is above 0, and
 * returns the level with the parsed request. NewSessionKeys draws random keys for that level, and
 * BuildKeyReply packs them for the agent. The same level has to be carried through all of these
 * steps, because each one picks its cipher by it.
 */
#include "tools/collector/key_exchange.h"

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/net/secure/constants.h"
#include "lib/util/oidutil/name_params.h"
#include "tools/collector/access_key_maker.h"

namespace morvia::collector {

using result::Error;

result::Result<int> RequestedLevel(uint8_t code, int32_t transferKey) {
  int level;
  if (code == secure::NET_KEY_RESET) {
    level = 128;
  } else if (code == secure::NET_KEY_EXTENSION) {
    if (transferKey == 0) {
      level = 0;
    } else {
      // In 64 bits: a hostile slot near INT32_MIN must not overflow.
      const int64_t slot = (static_cast<int64_t>(transferKey) - 0x01000000) >> 16;
      // For example 0x01100000 less 0x01000000 is 0x00100000, which shifted right by 16 gives slot
      // 16 and so level 128; slot 32 gives 256.
      if (slot < 0 || slot > 64) return Error{"malformed cipher level slot"};
      level = static_cast<int>(slot) * 8;
      // The shift drops the low 16 bits, so 0x01100000 and 0x01100001 both arrive here as level
      // 128. Comparing with the slot built back from the level lets at most one of them pass.
      if (secure::KeyExtensionSlot(level) != transferKey) return Error{"malformed cipher level slot"};
    }
  } else {
    return Error{"not a key exchange (code " + std::to_string(code) + ")"};
  }
  if (level != 0 && level != 128 && level != 256) {
    return Error{"cipher level " + std::to_string(level) + " is not served"};
  }
  return level;
}

crypto::Cypher IdentityCypher(const crypto::AccessKey& project, int level) {
  return crypto::NewCypher(project.secret, 0, {crypto::WithCypherLevel(level)});
}

result::Result<KeyRequest> OpenKeyRequest(const Frame& request, const crypto::AccessKey& project) {
  auto level = RequestedLevel(request.code, request.transferKey);
  if (!level.ok()) return level.error();
  if (request.pcode != project.pcode) {
    return Error{"project code " + std::to_string(request.pcode) + " is not this collector's"};
  }
  io::Bytes message = request.payload;
  if (*level > 0) {
    const crypto::Cypher identity = IdentityCypher(project, *level);
    // The block size is tested first, so the remainder is never taken by zero.
    if (identity.Block() <= 0 || message.empty() ||
        message.size() % static_cast<size_t>(identity.Block()) != 0) {
      return Error{"key exchange message is not whole cipher blocks"};
    }
    message = identity.Decrypt(message);
  }
  KeyRequest out;
  out.level = *level;
  try {
    io::DataInputX in(std::move(message));
    if (in.ReadText() != secure::KEY_RESET_GREETING)
      return Error{"wrong greeting: not our agent or not our key"};
    out.oname = in.ReadText();
    out.ip = in.ReadInt();
  } catch (const std::exception& e) {
    return Error{std::string("unreadable key exchange message: ") + e.what()};
  }
  if (oidutil::Crc32(out.oname) != request.oid) return Error{"object id does not match the object name"};
  return out;
}

std::shared_ptr<const secure::SessionKeys> NewSessionKeys(int level) {
  auto keys = std::make_shared<secure::SessionKeys>();
  auto number = [] {
    const io::Bytes b = RandomBytes(4);
    // Each byte is widened to unsigned 32 bits before the shift; as a plain int, a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) |
                                b[3]);
  };
  keys->TRANSFER_KEY = number();
  keys->HIDE_KEY = number();
  // Level 128 takes 16 bytes and 256 takes 32; level 0 still gets 16, so the blob in the reply is
  // not empty.
  keys->SECURE_KEY = RandomBytes(level > 0 ? static_cast<size_t>(level / 8) : 16);
  keys->Cypher = std::make_shared<const crypto::Cypher>(
      crypto::NewCypher(keys->SECURE_KEY, keys->HIDE_KEY, {crypto::WithCypherLevel(level)}));
  return keys;
}

io::Bytes BuildKeyReply(const secure::SessionKeys& keys, const crypto::AccessKey& project, int level,
                        int32_t publicIp) {
  io::DataOutputX out;
  out.WriteInt(keys.TRANSFER_KEY).WriteBlob(keys.SECURE_KEY).WriteInt(keys.HIDE_KEY).WriteInt(publicIp);
  if (level == 0) return out.TakeBytes();
  return IdentityCypher(project, level).Encrypt(out.Buffer());
}

}  // namespace morvia::collector
