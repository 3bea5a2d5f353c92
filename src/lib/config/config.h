// The settings of the agent as seen by every part: one text lookup supplied by
// the source, and typed lookups with defaults built on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvia::config {

class Config {
 public:
  virtual ~Config() = default;

  // The setting's text; empty when it is not set anywhere.
  virtual std::string GetValue(const std::string& key) const = 0;

  // GetValue, or `def` when that is empty.
  std::string GetValueDef(const std::string& key, const std::string& def) const;
  int32_t GetInt(const std::string& key, int32_t def) const;
  int64_t GetLong(const std::string& key, int64_t def) const;
  float GetFloat(const std::string& key, float def) const;
  bool GetBoolean(const std::string& key, bool def) const;
  // The value (or `def` when it is empty) split at every character of `delims`.
  std::vector<std::string> GetStringArray(const std::string& key, const std::string& delims,
                                          const std::string& def) const;
};

}  // namespace morvia::config
