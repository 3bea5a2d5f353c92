/*
 * Each typed lookup asks the virtual GetValue afresh and passes the text to a value_parse
 * function. Nothing is stored here, so a change in the source shows at the next call. An empty
 * text gives the caller's default, as does one that fails to parse.
 */
#include "lib/config/config.h"

#include "lib/config/value_parse.h"

namespace morvia::config {

std::string Config::GetValueDef(const std::string& key, const std::string& def) const {
  std::string v = GetValue(key);
  return v.empty() ? def : v;
}

int32_t Config::GetInt(const std::string& key, int32_t def) const {
  return ParseInt32(GetValue(key)).value_or(def);
}

int64_t Config::GetLong(const std::string& key, int64_t def) const {
  return ParseInt64(GetValue(key)).value_or(def);
}

float Config::GetFloat(const std::string& key, float def) const {
  return ParseFloat32(GetValue(key)).value_or(def);
}

bool Config::GetBoolean(const std::string& key, bool def) const {
  return ParseBool(GetValue(key)).value_or(def);
}

std::vector<std::string> Config::GetStringArray(const std::string& key, const std::string& delims,
                                                const std::string& def) const {
  std::string v = GetValue(key);
  // A text of delimiters alone is not empty, so it gives an empty list, not def.
  return SplitFields(v.empty() ? def : v, delims);
}

}  // namespace morvia::config
