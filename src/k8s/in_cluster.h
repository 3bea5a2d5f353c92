// In-cluster detection, as Kubernetes clients do it: the API server's service
// address from the environment, the pod's service account token and the
// cluster CA from the mounted service account directory.
#pragma once

#include <string>

#include "lib/util/result/result.h"

namespace morvia::k8s {

inline constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

struct InClusterConfig {
  std::string host;  // https://<host>:<port>
  std::string tokenFile;
  std::string caFile;
};

// Fails outside a cluster: no service address, or no readable token.
result::Result<InClusterConfig> LoadInClusterConfig(
    const std::string& serviceAccountDir = kServiceAccountDir);

}  // namespace morvia::k8s
