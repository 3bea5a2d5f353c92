// The rule exchange over the collector session: packs go out through its
// send queue 1 with a hidden payload, answers come from its receive queue.
#pragma once

#include "util/tagutil/tag_rules.h"

namespace morvia::secure {
class TcpManager;
}

namespace morvia::tagutil {

class SecureRuleChannel final : public RuleChannel {
 public:
  // mgr null: the process-wide session, reached at each use (creating it
  // does not connect, so a listing without a session sends nothing).
  explicit SecureRuleChannel(secure::TcpManager* mgr = nullptr) : mgr_(mgr) {}

  std::optional<Identity> Identified() const override;
  int64_t Now() const override;
  void Send(std::shared_ptr<pack::Pack> p) override;
  std::shared_ptr<pack::Pack> Receive(std::chrono::milliseconds timeout) override;

 private:
  secure::TcpManager& manager() const;
  secure::TcpManager* mgr_;
};

}  // namespace morvia::tagutil
