/*
 * Packs header and fields into an inner stream sent as one blob, so Read must unwrap that blob
 * before ReadHeader.
 */
#include "lib/lang/pack/sm_ping_pack.h"

namespace morvia::pack {

void SMPingPack::Read(io::DataInputX& in) {
  io::DataInputX body(in.ReadBlob());
  ReadHeader(body);
  IP = body.ReadInt();
  OS = body.ReadShort();
  Core = body.ReadShort();
}

void SMPingPack::Write(io::DataOutputX& out) {
  io::DataOutputX body;
  WriteHeader(body);
  body.WriteInt(IP).WriteShort(OS).WriteShort(Core);
  out.WriteBlob(body.Buffer());
}

}  // namespace morvia::pack
