// Turns a queued pack into the payload of its frame, protected as its flag
// and the cipher level ask.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/io/bytes.h"
#include "lib/lang/pack/pack.h"
#include "lib/net/secure/security_session.h"

namespace morvia::secure {

struct Payload {
  io::Bytes bytes;
  std::string_view logText;  // names the protection in send log lines
};

Payload BuildPayload(int cypherLevel, uint8_t flag, pack::Pack& p, const SessionKeys& keys);

// The inverse on received bytes: unhidden, decrypted, or emptied when the
// code asks for no known protection. Levels of 0 pass the bytes through.
io::Bytes OpenPayload(int cypherLevel, uint8_t code, io::Bytes data, const SessionKeys& keys);

}  // namespace morvia::secure
