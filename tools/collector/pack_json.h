// Decoding of received payloads and their JSON form.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "lib/io/bytes.h"
#include "lib/lang/pack/pack.h"
#include "lib/lang/value/value.h"

namespace morvia::collector {

using Json = nlohmann::ordered_json;

struct DecodedPack {
  int16_t code = 0;
  std::string name;  // class name; the ping has one even though it is send-only
  std::shared_ptr<pack::Pack> pack;
};

// Reads one pack from a payload, the send-only ping included. Raises
// io::ReadError when the bytes are not a pack.
DecodedPack DecodePack(io::ByteView payload);

// Values as JSON: numbers, texts, booleans, null, lists as arrays, maps as
// objects in their order, blobs as hex text, IPv4 values as dotted text.
Json ValueToJson(const value::Value* v);

// The header, then the fields of the pack's class.
Json PackToJson(const DecodedPack& p);

// One line of JSON; bytes that are not UTF-8 are replaced.
std::string JsonLine(const Json& j);

}  // namespace morvia::collector
