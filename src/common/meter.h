// The meter pack: counts this agent as one unit, once per quarter hour.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/lang/pack/tag_count_pack.h"

namespace morvia::common {

std::shared_ptr<pack::TagCountPack> buildMeterPack(int64_t pcode, int32_t oid);
// Queues one meter pack; nothing while the session has no identity. True
// when a pack was queued.
bool SendMeterPack();

}  // namespace morvia::common
