/*
 * Reduces pod and node objects to the fields that are kept and turns their adds, updates and
 * deletes into ResourceMap changes. The Trim functions shape what an informer stores, and the Set,
 * Update and Del functions read those shapes back, so a new field used by a handler has to be kept
 * by its Trim function as well.
 */
#include "k8s/handlers.h"

#include <set>

#include "k8s/json_fields.h"

namespace morvia::k8s {

using nlohmann::json;

namespace {

// Objects inside a list carry no kind; a watch event's object does.
std::optional<json> metadataOf(const json& obj, const char* kind) {
  if (!obj.is_object()) return std::nullopt;
  auto k = obj.find("kind");
  // A missing kind passes; one that is present has to match, so a Status object sent in place of a
  // pod is refused.
  if (k != obj.end() && (!k->is_string() || k->get<std::string>() != kind)) return std::nullopt;
  const json& meta = Field(obj, "metadata");
  if (!meta.is_object() || TextField(meta, "name").empty()) return std::nullopt;
  // No resourceVersion: an update that changes nothing kept is no change.
  return json{{"uid", TextField(meta, "uid")}, {"name", TextField(meta, "name")}, {"namespace", TextField(meta, "namespace")}};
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
  const json& cs = Field(Field(obj, "status"), "containerStatuses");
  if (cs.is_array()) {
    for (const json& s : cs) {
      if (s.is_object())
        statuses.push_back({{"name", TextField(s, "name")}, {"containerID", TextField(s, "containerID")}});
    }
  }
  return json{{"metadata", std::move(*meta)}, {"status", {{"containerStatuses", std::move(statuses)}}}};
}

std::optional<json> TrimNode(const json& obj) {
  std::optional<json> meta = metadataOf(obj, "Node");
  if (!meta) return std::nullopt;
  json addresses = json::array();
  const json& as = Field(Field(obj, "status"), "addresses");
  if (as.is_array()) {
    for (const json& a : as) {
      if (a.is_object()) addresses.push_back({{"type", TextField(a, "type")}, {"address", TextField(a, "address")}});
    }
  }
  return json{{"metadata", std::move(*meta)}, {"status", {{"addresses", std::move(addresses)}}}};
}

std::optional<std::string> FirstInternalIp(const json& node) {
  const json& as = Field(Field(node, "status"), "addresses");
  if (!as.is_array()) return std::nullopt;
  for (const json& a : as) {
    if (TextField(a, "type") == "InternalIP") return TextField(a, "address");
  }
  return std::nullopt;
}

void SetPod(ResourceMap& map, const json& pod) {
  const json& meta = Field(pod, "metadata");
  std::string ns = TextField(meta, "namespace");
  map.SetIdMap({TextField(meta, "uid"), kResourcePod}, {ns, TextField(meta, "name")});
  const json& cs = Field(Field(pod, "status"), "containerStatuses");
  // The pod itself is indexed by now, so one without container statuses is still found by its uid.
  if (!cs.is_array()) return;
  for (const json& s : cs) {
    map.SetIdMap({ContainerIdOf(TextField(s, "containerID")), kResourceContainer}, {ns, TextField(s, "name")});
  }
}

void UpdatePod(ResourceMap& map, const json& old, const json& pod) {
  // Compares addresses, not contents: Informer::resyncIfDue passes one stored object as both
  // arguments, and there is nothing to change then.
  if (&old == &pod) return;  // a resync replay
  std::set<std::string> now;
  const json& cs = Field(Field(pod, "status"), "containerStatuses");
  if (cs.is_array())
    for (const json& s : cs) now.insert(ContainerIdOf(TextField(s, "containerID")));
  const json& was = Field(Field(old, "status"), "containerStatuses");
  if (was.is_array()) {
    for (const json& s : was) {
      std::string id = ContainerIdOf(TextField(s, "containerID"));
      // With old containers a and b and new ones b and c, a is dropped here, then SetPod writes b
      // again and adds c.
      if (!now.count(id)) map.DelIdMap({id, kResourceContainer});
    }
  }
  SetPod(map, pod);
}

// Removes just the containers this object names, which is why Informer::ApplyEvent also reports
// the stored state when it differs from the final one.
void DelPod(ResourceMap& map, const json& pod) {
  map.DelIdMap({TextField(Field(pod, "metadata"), "uid"), kResourcePod});
  const json& cs = Field(Field(pod, "status"), "containerStatuses");
  if (!cs.is_array()) return;
  for (const json& s : cs) map.DelIdMap({ContainerIdOf(TextField(s, "containerID")), kResourceContainer});
}

void SetNode(ResourceMap& map, const json& node) {
  // A node without an InternalIP address is left out of the map.
  if (auto ip = FirstInternalIp(node)) map.SetNodeIp(*ip, TextField(Field(node, "metadata"), "name"));
}

void UpdateNode(ResourceMap& map, const json& old, const json& node) {
  if (&old == &node) return;  // a resync replay
  auto was = FirstInternalIp(old);
  // Node entries are keyed by address, so a changed or vanished address would otherwise leave the
  // old entry behind.
  if (was && was != FirstInternalIp(node)) map.DelNodeIp(*was);
  SetNode(map, node);
}

void DelNode(ResourceMap& map, const json& node) {
  if (auto ip = FirstInternalIp(node)) map.DelNodeIp(*ip);
}

}  // namespace morvia::k8s
