#pragma once

#include <cstdint>
#include <string>

#include "lib/lang/pack/abstract_pack.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/util/hmap/string_key_linked_map.h"

namespace morvia::pack {

inline constexpr uint8_t FATAL = 30;
inline constexpr uint8_t WARNING = 20;
inline constexpr uint8_t INFO = 10;
inline constexpr uint8_t NONE = 0;

// An alert for the collector; the agent raises one for an oversized pack.
class EventPack : public AbstractPack {
 public:
  std::string Uuid;
  bool Escalation = false;
  uint8_t Level = NONE;
  std::string Title;
  std::string Message;
  int32_t Status = 0;
  int32_t Otype = 0;
  hmap::StringKeyLinkedMap<std::string> Attr;
  // Local only, never written.
  int64_t Eid = 0;

  int16_t GetPackType() const override { return PACK_EVENT; }
  // Takes "_uuid_", "_esca_", "_status_" and "_otype_" back out of the
  // attributes when present.
  void Read(io::DataInputX& in) override;
  // Puts Uuid (when set), Escalation, Status and Otype into Attr first, then
  // writes the attributes.
  void Write(io::DataOutputX& out) override;
};

}  // namespace morvia::pack
