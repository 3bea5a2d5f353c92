// The untag mapping: fixed names for foreign endpoints, from the rule file.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

#include "common/session_records.h"

namespace morvia::common {

using TagMappingTable = std::unordered_map<TagKey, std::string, TagKeyHash>;

// From the rule file's foreign IP -> (port text -> tag name); ports that are
// not an unsigned 16-bit decimal are left out.
TagMappingTable BuildTagMappingTable(const std::map<std::string, std::map<std::string, std::string>>& untag);

}  // namespace morvia::common
