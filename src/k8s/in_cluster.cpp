/*
 * Builds the API server URL and the token and CA file paths from two environment variables and the
 * service account directory.
 */
#include "k8s/in_cluster.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace morvia::k8s {

using result::Error;
using result::Result;

Result<InClusterConfig> LoadInClusterConfig(const std::string& serviceAccountDir) {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !*host || !port || !*port) {
    return Error{
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must "
        "be "
        "defined"};
  }
  InClusterConfig cfg;
  cfg.tokenFile = serviceAccountDir + "/token";
  cfg.caFile = serviceAccountDir + "/ca.crt";
  // Opened just to see that it can be read; ApiClient reads the token itself for each request.
  std::ifstream token(cfg.tokenFile);
  if (!token) return Error::FromErrno("open " + cfg.tokenFile);
  std::string h = host;
  // An IPv6 service address needs brackets in a URL.
  if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
  cfg.host = "https://" + h + ":" + port;
  return cfg;
}

}  // namespace morvia::k8s
