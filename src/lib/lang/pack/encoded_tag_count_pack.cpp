#include "lib/lang/pack/encoded_tag_count_pack.h"

#include "lib/io/read_error.h"
#include "lib/lang/pack/tag_set.h"

namespace morvia::pack {

void EncodedTagCountPack::Read(io::DataInputX&) { throw io::ReadError("an encoded tag-count pack is not read back"); }

void EncodedTagCountPack::Write(io::DataOutputX& out) {
  WriteHeader(out);
  out.WriteByte(0);
  out.WriteText(Category);
  WriteTagSet(out, *Tags, tagHash_);
  out.WriteBytes(Data);
}

}  // namespace morvia::pack
