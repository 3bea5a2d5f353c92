// The tag rules the collector hands out when an agent asks ("get"), read from
// a YAML rule file in the agent's own format.
#pragma once

#include <memory>
#include <string>

#include "lib/lang/value/map_value.h"
#include "lib/util/result/result.h"

namespace morvia::collector {

// The "data" map of a rule answer: every section present, in the agent's order.
result::Result<std::shared_ptr<value::MapValue>> LoadRuleData(const std::string& path);

// Digest of one application-name rule, the key it travels under.
std::string AppNameKeyDigest(const std::string& processTag, const std::string& processType,
                             const std::string& hostName, const std::string& ip, const std::string& port);

}  // namespace morvia::collector
