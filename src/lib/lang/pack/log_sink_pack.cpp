#include "lib/lang/pack/log_sink_pack.h"

#include "lib/io/read_error.h"
#include "lib/lang/pack/tag_hash.h"
#include "lib/lang/pack/tag_set.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/value_io.h"

namespace morvia::pack {

namespace {
// A tag or field block that is not a map (a peer may send a null there)
// reads as an empty map, so the pack never holds a missing one.
std::shared_ptr<value::MapValue> readMapOrEmpty(io::DataInputX& in) {
  auto m = value::ReadMapValue(in);
  return m ? m : std::make_shared<value::MapValue>();
}
}  // namespace

std::unique_ptr<LogSinkPack> NewLogSinkPack() { return std::make_unique<LogSinkPack>(); }

void LogSinkPack::Read(io::DataInputX& in) {
  ReadHeader(in);
  in.ReadByte();  // format byte
  Category = in.ReadText();
  TagHash = in.ReadDecimal();
  Tags = readMapOrEmpty(in);
  Line = in.ReadDecimal();
  Content = in.ReadText();
  if (in.ReadByte() == 1) {
    Fields = readMapOrEmpty(in);
  } else {
    Fields = std::make_shared<value::MapValue>();
  }
}

void LogSinkPack::Write(io::DataOutputX& out) {
  WriteTaggedHead(out, Category, *Tags, TagHash);
  out.WriteDecimal(Line);
  out.WriteText(Content);
  if (Fields && !Fields->IsEmpty()) {
    out.WriteByte(1);
    value::WriteMapValue(out, *Fields);
  } else {
    out.WriteByte(0);
  }
}

void LogSinkPack::TransferOidToTag() {
  const auto transfer = [this](const char* name, int32_t v) {
    if (v == 0 || Tags->ContainsKey(name)) return;
    Tags->Put(name, std::make_shared<value::DecimalValue>(v));
    TagHash = 0;
  };
  transfer("oid", Oid);
  transfer("okind", Okind);
  transfer("onode", Onode);
}

io::Bytes LogSinkPack::ResetTagHash() {
  io::Bytes bytes = GetTabAsBytes();
  TagHash = TagSetHash(bytes);
  return bytes;
}

io::Bytes LogSinkPack::GetTabAsBytes() const { return TagSetBytes(*Tags); }

io::Bytes LogSinkPack::GetContentBytes() const {
  io::DataOutputX out;
  out.WriteByte(1).WriteText(Content).WriteDecimal(Line);
  return out.TakeBytes();
}

void LogSinkPack::SetContentBytes(io::ByteView bytes) {
  if (bytes.empty() || bytes[0] != 1) return;
  try {
    io::DataInputX in(bytes);
    in.ReadByte();
    std::string content = in.ReadText();
    const int64_t line = in.ReadDecimal();
    Content = std::move(content);
    Line = line;
  } catch (const io::ReadError&) {
    // Malformed content bytes leave the pack as it was.
  }
}

}  // namespace morvia::pack
