// Answers of the Kubernetes API and of EC2: watch events and list pages of
// pods and nodes into the resource index, and the EC2 interface list and
// error documents. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "aws/ec2_client.h"
#include "k8s/handlers.h"
#include "k8s/informer.h"
#include "k8s/resource_map.h"
#include "lib/logger/empty_logger.h"

using namespace morvia;

namespace {

// The informers as the resource map wires them, without an API server.
struct Index {
  k8s::ResourceMap map;
  logger::EmptyLogger log;
  k8s::Informer pods{nullptr,
                     {"pods", "/api/v1/pods", k8s::TrimPod, [this](const nlohmann::json& o) { k8s::SetPod(map, o); },
                      [this](const nlohmann::json& o) { k8s::DelPod(map, o); }},
                     {},
                     log};
  k8s::Informer nodes{nullptr,
                      {"nodes", "/api/v1/nodes", k8s::TrimNode,
                       [this](const nlohmann::json& o) { k8s::SetNode(map, o); },
                       [this](const nlohmann::json& o) { k8s::DelNode(map, o); }},
                      {},
                      log};
};

// A list page: every item as an added object.
void Page(k8s::Informer& inf, std::string_view body) {
  const auto list = nlohmann::json::parse(body, nullptr, false);
  if (!list.is_object() || !list.contains("items") || !list["items"].is_array()) return;
  for (const auto& item : list["items"]) {
    nlohmann::json event = {{"type", "ADDED"}, {"object", item}};
    (void)inf.ApplyEvent(event.dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Index index;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0:
      (void)index.pods.ApplyEvent(text);
      break;
    case 1:
      (void)index.nodes.ApplyEvent(text);
      break;
    case 2:
      Page(index.pods, text);
      break;
    case 3:
      Page(index.nodes, text);
      break;
    case 4:
      (void)aws::ParseDescribeNetworkInterfaces(text);
      break;
    case 5:
      (void)aws::ParseEc2Error(text);
      (void)k8s::ContainerIdOf(text);
      break;
  }
  return 0;
}
