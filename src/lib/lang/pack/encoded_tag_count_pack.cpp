/*
 * Sends a pack whose data was encoded beforehand: the tagged head, then the stored bytes
 * unchanged. Reading one throws.
 */
#include "lib/lang/pack/encoded_tag_count_pack.h"

#include "lib/io/read_error.h"

namespace morvia::pack {

void EncodedTagCountPack::Read(io::DataInputX&) { throw io::ReadError("an encoded tag-count pack is not read back"); }

void EncodedTagCountPack::Write(io::DataOutputX& out) {
  WriteTaggedHead(out, Category, *Tags, tagHash_);
  out.WriteBytes(Data);
}

}  // namespace morvia::pack
