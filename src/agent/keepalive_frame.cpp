/*
 * Packs a health verdict into a framed map value and reads it back from the body alone, with magic
 * and length already removed.
 */
#include "agent/keepalive_frame.h"

#include <exception>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/lang/value/map_value.h"

namespace morvia::agent {

std::vector<uint8_t> EncodeKeepAlive(bool healthy) {
  value::MapValue body;
  body.PutString("Health", healthy ? "OK" : "PROBLEM");
  // The body is serialised separately because its length must precede it in the frame.
  io::DataOutputX bodyOut;
  body.Write(bodyOut);
  io::DataOutputX frame;
  frame.WriteShort(kKeepAliveMagic);
  frame.WriteIntBytes(bodyOut.Buffer());
  return frame.TakeBytes();
}

bool HealthOf(const std::vector<uint8_t>& body) {
  try {
    io::DataInputX in(body);
    value::MapValue map;
    map.Read(in);
    return map.GetString("Health") == "OK";
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace morvia::agent
