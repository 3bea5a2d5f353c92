// One raw session log record on the wire: a log-sink pack encoded straight
// from the record when it is queued, with no value objects and no maps. A
// waiting record holds one buffer, not its row and process description: a
// backlog of them (a collector away for minutes) is few allocations that go
// back whole once sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/lang/pack/abstract_pack.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/lang/value/text_map_writer.h"
#include "util/tagutil/process_info.h"

namespace morvia::common {

struct RawData;

class RawSessionPack final : public pack::AbstractPack {
 public:
  // line: the server-adjusted time of sending.
  RawSessionPack(std::shared_ptr<const RawData> d, int64_t pcode, int32_t oid, int64_t line);

  int16_t GetPackType() const override { return pack::PACK_LOGSINK; }
  // Sent only; the collector's answer is never one of these.
  void Read(io::DataInputX& in) override;
  // The bytes of a LogSinkPack with the record's tags and fields.
  void Write(io::DataOutputX& out) override;

  // What the queued record keeps alive.
  std::size_t QueuedBytes() const override { return sizeof(*this) + body_.capacity(); }

 private:
  std::string body_;  // everything after the pack header
};

// The local and the foreign tags of a record.
void setSourceInfo(value::TextMapWriter& tags, const std::string& ip, uint16_t port,
                   const tagutil::ProcessInfo* info);
void setDestinationInfo(value::TextMapWriter& tags, const std::string& rawIP, const std::string& ip, uint16_t port);

}  // namespace morvia::common
