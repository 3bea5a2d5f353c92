/*
 * Writes and reads the header in front of a pack's own fields, in a short or a long form that its
 * first byte tells apart.
 */
#include "lib/lang/pack/abstract_pack.h"

#include "lib/lang/pack/tag_set.h"

namespace morvia::pack {

namespace {
constexpr uint8_t kLongHeader = 9;
}

void AbstractPack::WriteHeader(io::DataOutputX& out) const {
  if (Okind != 0 || Onode != 0) {
    out.WriteByte(kLongHeader).WriteDecimal(Pcode).WriteInt(Oid).WriteInt(Okind).WriteInt(Onode);
  } else {
    out.WriteDecimal(Pcode).WriteInt(Oid);
  }
  out.WriteLong(Time);
}

void AbstractPack::ReadHeader(io::DataInputX& in) {
  const uint8_t v = in.ReadByte();
  // A decimal's length byte is at most 8, so 9 cannot be mistaken for the start of a short header.
  if (v > 8) {
    Pcode = in.ReadDecimal();
    Oid = in.ReadInt();
    Okind = in.ReadInt();
    Onode = in.ReadInt();
  } else {
    // v was already the length byte of Pcode; ReadDecimal would take a second one.
    Pcode = in.ReadDecimalLen(v);
    Oid = in.ReadInt();
  }
  Time = in.ReadLong();
}

void AbstractPack::WriteTaggedHead(io::DataOutputX& out, const std::string& category, const value::MapValue& tags,
                                   int64_t& tagHash) const {
  WriteHeader(out);
  out.WriteByte(0);
  out.WriteText(category);
  WriteTagSet(out, tags, tagHash);
}

}  // namespace morvia::pack
