// Which node of the cluster this host is, when the DaemonSet does not say
// (NODE_NAME): the one node that has one of this host's addresses, else the
// one node named like this host.
#pragma once

#include <set>
#include <string>

#include "k8s/informer.h"

namespace morvia::k8s {

struct HostIdentity {
  std::set<std::string> addresses;  // without prefix lengths
  std::string hostname;
};

// This host's interface addresses and name (the agent runs in the host's
// network namespace).
HostIdentity ThisHost();

// The name of the node in `nodes` (trimmed nodes) that is `host`, or empty
// when none or more than one fits.
std::string FindLocalNode(const ObjectStore& nodes, const HostIdentity& host);

}  // namespace morvia::k8s
