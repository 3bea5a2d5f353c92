// The rule set as the collector exchanges it: the "data" map of the rule
// exchange packs.
#pragma once

#include <memory>

#include "lib/lang/value/map_value.h"
#include "lib/util/result/result.h"
#include "util/tagutil/tag_config.h"

namespace morvia::tagutil {

// "processRegEx", "processWhiteList", "processBlackList", "processType",
// "appName" (rules under their digests), "appNameDefault", "untagOption".
std::shared_ptr<value::MapValue> TagConfigToValue(const TagConfig& c);
// The inverse; a part that is missing or of another kind rejects the whole.
// Rules of one application name keep the order of their entries.
result::Result<TagConfig> TagConfigFromValue(const value::MapValue& data);

}  // namespace morvia::tagutil
