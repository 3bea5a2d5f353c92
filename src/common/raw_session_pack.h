// One raw session log record on the wire: a log-sink pack encoded straight
// from the queued record when the sender writes it, so a record costs no
// value objects and no maps.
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

  // About what the queued record keeps alive; weighed once, since the queue
  // asks on every put and take.
  std::size_t QueuedBytes() const override { return queuedBytes_; }

 private:
  std::shared_ptr<const RawData> data_;
  int64_t line_;
  std::size_t queuedBytes_;
};

// The local and the foreign tags of a record.
void setSourceInfo(value::TextMapWriter& tags, const std::string& ip, uint16_t port,
                   const tagutil::ProcessInfo* info);
void setDestinationInfo(value::TextMapWriter& tags, const std::string& rawIP, const std::string& ip, uint16_t port);

}  // namespace morvia::common
