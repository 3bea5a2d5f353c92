#include "k8s/handlers.h"

namespace morvia::k8s {

using nlohmann::json;

namespace {

std::string text(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

// Objects inside a list carry no kind; a watch event's object does.
std::optional<json> metadataOf(const json& obj, const char* kind) {
  if (!obj.is_object()) return std::nullopt;
  auto k = obj.find("kind");
  if (k != obj.end() && (!k->is_string() || k->get<std::string>() != kind)) return std::nullopt;
  const json& meta = member(obj, "metadata");
  if (!meta.is_object() || text(meta, "name").empty()) return std::nullopt;
  return json{{"uid", text(meta, "uid")},
              {"name", text(meta, "name")},
              {"namespace", text(meta, "namespace")},
              {"resourceVersion", text(meta, "resourceVersion")}};
}

}  // namespace

std::string ContainerIdOf(std::string_view containerId) {
  std::size_t pos = containerId.rfind("//");
  return std::string(pos == std::string_view::npos ? containerId : containerId.substr(pos + 2));
}

std::optional<json> TrimPod(const json& obj) {
  std::optional<json> meta = metadataOf(obj, "Pod");
  if (!meta) return std::nullopt;
  json statuses = json::array();
  const json& cs = member(member(obj, "status"), "containerStatuses");
  if (cs.is_array()) {
    for (const json& s : cs) {
      if (s.is_object())
        statuses.push_back({{"name", text(s, "name")}, {"containerID", text(s, "containerID")}});
    }
  }
  return json{{"metadata", std::move(*meta)}, {"status", {{"containerStatuses", std::move(statuses)}}}};
}

std::optional<json> TrimNode(const json& obj) {
  std::optional<json> meta = metadataOf(obj, "Node");
  if (!meta) return std::nullopt;
  json addresses = json::array();
  const json& as = member(member(obj, "status"), "addresses");
  if (as.is_array()) {
    for (const json& a : as) {
      if (a.is_object()) addresses.push_back({{"type", text(a, "type")}, {"address", text(a, "address")}});
    }
  }
  return json{{"metadata", std::move(*meta)}, {"status", {{"addresses", std::move(addresses)}}}};
}

std::optional<std::string> FirstInternalIp(const json& node) {
  const json& as = member(member(node, "status"), "addresses");
  if (!as.is_array()) return std::nullopt;
  for (const json& a : as) {
    if (text(a, "type") == "InternalIP") return text(a, "address");
  }
  return std::nullopt;
}

void SetPod(ResourceMap& map, const json& pod) {
  const json& meta = member(pod, "metadata");
  std::string ns = text(meta, "namespace");
  map.SetIdMap({text(meta, "uid"), kResourcePod}, {ns, text(meta, "name")});
  const json& cs = member(member(pod, "status"), "containerStatuses");
  if (!cs.is_array()) return;
  for (const json& s : cs) {
    map.SetIdMap({ContainerIdOf(text(s, "containerID")), kResourceContainer}, {ns, text(s, "name")});
  }
}

void DelPod(ResourceMap& map, const json& pod) {
  map.DelIdMap({text(member(pod, "metadata"), "uid"), kResourcePod});
  const json& cs = member(member(pod, "status"), "containerStatuses");
  if (!cs.is_array()) return;
  for (const json& s : cs) map.DelIdMap({ContainerIdOf(text(s, "containerID")), kResourceContainer});
}

void SetNode(ResourceMap& map, const json& node) {
  if (auto ip = FirstInternalIp(node)) map.SetNodeIp(*ip, text(member(node, "metadata"), "name"));
}

void DelNode(ResourceMap& map, const json& node) {
  if (auto ip = FirstInternalIp(node)) map.DelNodeIp(*ip);
}

}  // namespace morvia::k8s
