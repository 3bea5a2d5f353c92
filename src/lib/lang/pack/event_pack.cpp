/*
 * Carries an event as fixed fields followed by a counted list of text attributes. Some members
 * have no field of their own and travel as attributes, so Write puts them into Attr before listing
 * it, and Read fills Attr before taking them out.
 */
#include "lib/lang/pack/event_pack.h"

#include <charconv>

namespace morvia::pack {

namespace {
// The attribute count travels in one byte.
constexpr size_t kMaxAttributes = 255;

int32_t parseInt(const std::string& s) {
  int32_t v = 0;
  // Text without a leading number, or with one out of range, leaves v at 0; "12x" gives 12.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}
}  // namespace

void EventPack::Read(io::DataInputX& in) {
  ReadHeader(in);
  Level = in.ReadByte();
  Title = in.ReadText();
  Message = in.ReadText();
  const int n = in.ReadByte();
  for (int i = 0; i < n; ++i) {
    // Read in its own statement, because the order in which call arguments are evaluated is not
    // fixed and the key comes first in the stream.
    std::string key = in.ReadText();
    Attr.Put(key, in.ReadText());
  }
  Uuid = Attr.Get("_uuid_").value_or("");
  Escalation = Attr.Get("_esca_").value_or("") == "true";
  Status = parseInt(Attr.Get("_status_").value_or(""));
  Otype = parseInt(Attr.Get("_otype_").value_or(""));
}

void EventPack::Write(io::DataOutputX& out) {
  WriteHeader(out);
  out.WriteByte(Level).WriteText(Title).WriteText(Message);
  if (!Uuid.empty()) Attr.Put("_uuid_", Uuid);
  Attr.Put("_esca_", Escalation ? "true" : "false");
  Attr.Put("_status_", std::to_string(Status));
  Attr.Put("_otype_", std::to_string(Otype));
  auto entries = Attr.Entries();
  // More attributes than the count byte can tell would corrupt the stream.
  if (entries.size() > kMaxAttributes) entries.resize(kMaxAttributes);
  out.WriteByte(static_cast<uint8_t>(entries.size()));
  for (const auto& [key, v] : entries) out.WriteText(key).WriteText(v);
}

}  // namespace morvia::pack
