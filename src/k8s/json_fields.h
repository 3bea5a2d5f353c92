// Lenient reads of API objects: a missing or mistyped field reads as empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace morvia::k8s {

inline std::string TextField(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline const nlohmann::json& Field(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace morvia::k8s
