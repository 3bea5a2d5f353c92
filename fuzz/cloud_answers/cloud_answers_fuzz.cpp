// Answers of the Kubernetes API and of EC2: watch events and list pages of
// pods and nodes into the resource index, the EC2 interface list and error
// documents, and the instance metadata service's region, role list and role
// credentials. The first byte picks the reader.
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "aws/ec2_client.h"
#include "aws/imds.h"
#include "k8s/handlers.h"
#include "k8s/informer.h"
#include "k8s/list_stream.h"
#include "k8s/resource_map.h"
#include "lib/logger/empty_logger.h"

using namespace morvia;

namespace {

k8s::InformerSpec Spec(const char* name, k8s::ResourceMap& map, bool pods) {
  k8s::InformerSpec s;
  s.name = name;
  s.path = pods ? "/api/v1/pods" : "/api/v1/nodes";
  s.trim = pods ? k8s::TrimPod : k8s::TrimNode;
  auto set = pods ? k8s::SetPod : k8s::SetNode;
  auto del = pods ? k8s::DelPod : k8s::DelNode;
  s.onAdd = [&map, set](const nlohmann::json& o) { set(map, o); };
  s.onUpdate = [&map, set](const nlohmann::json&, const nlohmann::json& o) { set(map, o); };
  s.onDelete = [&map, del](const nlohmann::json& o) { del(map, o); };
  return s;
}

// The informers as the resource map wires them, without an API server.
struct Index {
  k8s::ResourceMap map;
  logger::EmptyLogger log;
  k8s::Informer pods{nullptr, Spec("pods", map, true), {}, log};
  k8s::Informer nodes{nullptr, Spec("nodes", map, false), {}, log};
};

// A list page, read as the informer streams it: every item as an added object.
void Page(k8s::Informer& inf, std::string_view body) {
  k8s::ListStream stream(1 << 20, [&](std::string_view item) {
    const std::string event = R"({"type":"ADDED","object":)" + std::string(item) + "}";
    (void)inf.ApplyEvent(event);
    return true;
  });
  // In two pieces, as a network read would cut it.
  const size_t half = body.size() / 2;
  if (stream.Feed(body.substr(0, half))) (void)stream.Feed(body.substr(half));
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
    case 5: {
      (void)aws::ParseEc2Error(text);
      (void)k8s::ContainerIdOf(text);
      // The instance metadata service's answers.
      (void)aws::ParseRegion(text);
      (void)aws::ParseRoleCredentials(text, std::chrono::system_clock::now());
      // The role name becomes one part of the next request's path.
      if (auto role = aws::ParseRoleName(text); role && (role->empty() || role->find('/') != std::string::npos))
        std::abort();
      break;
    }
  }
  return 0;
}
