/*
 * Collects this host's addresses and name, then compares them with the trimmed nodes. One pass
 * fills two sets of candidate node names, by address and by name. A set's answer counts only when
 * it holds a single name, and a node that matches through several addresses is still one
 * candidate.
 */
#include "k8s/local_node.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "k8s/json_fields.h"
#include "util/procinfo/interfaces.h"

namespace morvia::k8s {

using nlohmann::json;

namespace {

std::string lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative char values
  // other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The only name of `candidates`, or empty.
std::string only(const std::set<std::string>& candidates) {
  return candidates.size() == 1 ? *candidates.begin() : std::string();
}

}  // namespace

HostIdentity ThisHost() {
  HostIdentity host;
  if (auto ifs = procinfo::Interfaces()) {
    for (const auto& i : *ifs) {
      for (const std::string& a : i.Addrs) host.addresses.insert(a.substr(0, a.find('/')));
    }
  }
  char buf[256] = {};
  // One zeroed byte is held back, so a truncated name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) == 0) host.hostname = buf;
  return host;
}

std::string FindLocalNode(const ObjectStore& nodes, const HostIdentity& host) {
  std::set<std::string> byAddress, byName;
  const std::string hostname = lower(host.hostname);
  const std::string shortName = hostname.substr(0, hostname.find('.'));
  for (const auto& [uid, node] : nodes) {
    std::string name = TextField(Field(node, "metadata"), "name");
    if (name.empty()) continue;
    auto named = [&](const std::string& n) {
      std::string l = lower(n);
      // Without the first test, an unknown hostname would match an empty address entry.
      return !hostname.empty() && (l == hostname || l == shortName);
    };
    if (named(name)) byName.insert(name);
    const json& as = Field(Field(node, "status"), "addresses");
    if (!as.is_array()) continue;
    for (const json& a : as) {
      std::string type = TextField(a, "type"), address = TextField(a, "address");
      if ((type == "InternalIP" || type == "ExternalIP") && host.addresses.count(address)) byAddress.insert(name);
      if ((type == "Hostname" || type == "InternalDNS") && named(address)) byName.insert(name);
    }
  }
  std::string found = only(byAddress);
  // Two address matches give an empty result, not a fallback: names decide only when no address
  // matched at all.
  return found.empty() && byAddress.empty() ? only(byName) : found;
}

}  // namespace morvia::k8s
