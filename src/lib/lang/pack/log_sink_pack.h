#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/lang/pack/abstract_pack.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/value/map_value.h"

namespace morvia::pack {

// One log record: category, tags, a line number, the content and fields.
class LogSinkPack : public AbstractPack {
 public:
  std::string Category;
  int64_t TagHash = 0;
  std::shared_ptr<value::MapValue> Tags = std::make_shared<value::MapValue>();
  int64_t Line = 0;
  std::string Content;
  // May be null; written only when present and not empty.
  std::shared_ptr<value::MapValue> Fields = std::make_shared<value::MapValue>();

  int16_t GetPackType() const override { return PACK_LOGSINK; }
  void Read(io::DataInputX& in) override;
  // Stores the tag hash on the first write of a non-empty tag set.
  void Write(io::DataOutputX& out) override;

  // Adds the header's oid, okind and onode as tags where set and not yet
  // tagged; adding one drops the stored hash.
  void TransferOidToTag();
  // Recomputes and stores the hash; returns the tagged tag bytes it covers.
  io::Bytes ResetTagHash();
  io::Bytes GetTabAsBytes() const;
  const std::string& GetContent() const { return Content; }
  void SetContent(std::string content) { Content = std::move(content); }
  // The byte 1, Content as text, Line as a decimal.
  io::Bytes GetContentBytes() const;
  // Takes back the form of GetContentBytes; anything else is ignored.
  void SetContentBytes(io::ByteView bytes);
};

std::unique_ptr<LogSinkPack> NewLogSinkPack();

}  // namespace morvia::pack
