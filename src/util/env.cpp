/*
 * Looks options up in one map per value type with find, so a read never inserts a key, and
 * recomputes the trace settings on each call.
 */
#include "util/env.h"

#include <unistd.h>

#include <climits>

namespace morvia::util {

std::string OsHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The length passed leaves out the last byte of the zeroed buffer, so a truncated name is still
  // terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Options 1 to 4 step by 5 seconds; any value outside 1 to 5, such as the 0 of a key never stored,
// gives 60.
int32_t IntervalTime(int32_t intervalOption) {
  switch (intervalOption) {
    case 1:
      return 5;
    case 2:
      return 10;
    case 3:
      return 15;
    case 4:
      return 20;
    case 5:
      return 30;
    default:
      return 60;
  }
}

Env::Env(bool k8s, std::string publicIP, std::shared_ptr<const config::Config> config)
    : k8s_(k8s), hostName_(OsHostName()), publicIP_(std::move(publicIP)), config_(std::move(config)) {}

int32_t Env::GetIntOption(const std::string& key) const {
  auto it = intOption_.find(key);
  return it == intOption_.end() ? 0 : it->second;
}

std::string Env::GetStringOption(const std::string& key) const {
  auto it = stringOption_.find(key);
  return it == stringOption_.end() ? "" : it->second;
}

bool Env::GetBoolOption(const std::string& key) const {
  auto it = boolOption_.find(key);
  return it != boolOption_.end() && it->second;
}

void Env::SetHostName() { hostName_ = OsHostName(); }

TraceSettings Env::GetTraceOpt() const { return {traceroute::GetTraceOpt(*config_), logger_.get()}; }

}  // namespace morvia::util
