/*
 * Carries the rule exchange over a TcpManager, either the injected one or the process-wide
 * instance, which is looked up again on each call rather than kept.
 */
#include "util/tagutil/secure_channel.h"

#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::tagutil {

secure::TcpManager& SecureRuleChannel::manager() const {
  return mgr_ ? *mgr_ : secure::GetInstanceTcpManager();
}

std::optional<RuleChannel::Identity> SecureRuleChannel::Identified() const {
  auto& master = manager().GetSecurityMaster();
  // Both values are copied before the test, so the pair that was checked is the pair returned.
  Identity id{master.PCODE(), master.OID()};
  if (id.pcode == 0 || id.oid == 0) return std::nullopt;
  return id;
}

int64_t SecureRuleChannel::Now() const { return dateutil::Now(); }

void SecureRuleChannel::Send(std::shared_ptr<pack::Pack> p) {
  manager().Send(secure::NET_SECURE_HIDE, std::move(p), true);
}

std::shared_ptr<pack::Pack> SecureRuleChannel::Receive(std::chrono::milliseconds timeout) {
  auto p = manager().RecvBuffer().GetTimeout(timeout.count());
  return p ? *p : nullptr;
}

}  // namespace morvia::tagutil
