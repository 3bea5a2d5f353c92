/*
 * Keeps all bytes after the header as an opaque body, leaving the source fully consumed.
 */
#include "lib/lang/pack/raw_pack.h"

namespace morvia::pack {

void RawPack::Read(io::DataInputX& in) {
  ReadHeader(in);
  Body = in.ReadBytes(static_cast<int64_t>(in.Available()));
}

void RawPack::Write(io::DataOutputX& out) {
  WriteHeader(out);
  out.WriteBytes(Body);
}

}  // namespace morvia::pack
