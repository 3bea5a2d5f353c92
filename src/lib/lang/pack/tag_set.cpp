/*
 * Writes a tag map behind its hash. The hash goes first, so an unhashed map is serialised to a
 * buffer, hashed, and copied out from there.
 */
#include "lib/lang/pack/tag_set.h"

#include "lib/lang/pack/tag_hash.h"
#include "lib/lang/value/value_io.h"

namespace morvia::pack {

io::Bytes TagSetBytes(const value::MapValue& tags) {
  io::DataOutputX out;
  value::WriteMapValue(out, tags);
  return out.TakeBytes();
}

void WriteTagSet(io::DataOutputX& out, const value::MapValue& tags, int64_t& hash) {
  if (hash == 0 && !tags.IsEmpty()) {
    const io::Bytes bytes = TagSetBytes(tags);
    hash = TagSetHash(bytes);
    out.WriteDecimal(hash);
    out.WriteBytes(bytes);
    return;
  }
  // Reached with a stored hash or with no tags.
  out.WriteDecimal(hash);
  value::WriteMapValue(out, tags);
}

}  // namespace morvia::pack
