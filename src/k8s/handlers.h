// What the informers hand to the resource map: the trimmed pod and node
// objects, and the index changes made from them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "k8s/resource_map.h"

namespace morvia::k8s {

// The id after the last "//" (the runtime prefix removed); the whole text
// when there is none.
std::string ContainerIdOf(std::string_view containerId);

// Metadata and container statuses of a pod; nothing when `obj` is not a pod.
std::optional<nlohmann::json> TrimPod(const nlohmann::json& obj);
// Metadata and status addresses of a node; nothing when `obj` is not a node.
std::optional<nlohmann::json> TrimNode(const nlohmann::json& obj);

// The first status address of type "InternalIP", or nothing.
std::optional<std::string> FirstInternalIp(const nlohmann::json& node);

void SetPod(ResourceMap& map, const nlohmann::json& pod);
// Containers that got ids are indexed; ids the pod no longer names are dropped.
void UpdatePod(ResourceMap& map, const nlohmann::json& old, const nlohmann::json& pod);
void DelPod(ResourceMap& map, const nlohmann::json& pod);
void SetNode(ResourceMap& map, const nlohmann::json& node);
void UpdateNode(ResourceMap& map, const nlohmann::json& old, const nlohmann::json& node);
void DelNode(ResourceMap& map, const nlohmann::json& node);

}  // namespace morvia::k8s
