// Every configuration key the agent reads, with its default and meaning: the
// one table behind the integer options of the boot and the README reference.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace morvia::npm {

enum class KeyType { Text, Integer, Float, Boolean };

enum class KeyUse {
  Boot,       // read once by the worker's boot
  IntOption,  // copied into the option store as an integer option
  Trace,      // read afresh at every trace settings lookup
  Health,     // read at every health check
};

struct ConfigKey {
  std::string_view key;
  KeyType type;
  KeyUse use;
  std::string_view def;  // as written in morvia.conf; empty: none
  std::string_view meaning;
};

std::span<const ConfigKey> ConfigKeys();
const ConfigKey* FindConfigKey(std::string_view key);

// The reference table in Markdown, as the README carries it.
std::string ConfigKeysMarkdown();

}  // namespace morvia::npm
