/*
 * Holds one TcpManager for the process, created under managerMu by whichever call comes first, and
 * forwards the free functions to it.
 */
#include "lib/net/secure/net.h"

#include <mutex>

namespace morvia::secure {
namespace {

std::mutex managerMu;
std::unique_ptr<TcpManager>& instance() {
  static std::unique_ptr<TcpManager> m;
  return m;
}

}  // namespace

TcpManager& GetInstanceTcpManager(const std::vector<TcpSessionOption>& options) {
  std::lock_guard g(managerMu);
  auto& m = instance();
  // The options count here only on the call that creates the manager.
  if (!m) m = std::make_unique<TcpManager>(options);
  return *m;
}

result::Status StartNet(const std::vector<TcpSessionOption>& options) {
  // Passed to the manager directly, since an earlier call such as Send may have created it without
  // options.
  return GetInstanceTcpManager().StartNet(options);
}

bool Send(uint8_t flag, std::shared_ptr<pack::Pack> p, bool flush) {
  return GetInstanceTcpManager().Send(flag, std::move(p), flush);
}

bool SendProfile(uint8_t flag, std::shared_ptr<pack::Pack> p, bool flush) {
  return GetInstanceTcpManager().SendProfile(flag, std::move(p), flush);
}

RecvQueue& RecvBuffer() { return GetInstanceTcpManager().RecvBuffer(); }
SecurityMaster& GetSecurityMaster() { return GetInstanceTcpManager().GetSecurityMaster(); }
SecuritySession& GetSecuritySession() { return GetInstanceTcpManager().GetSecuritySession(); }
TcpSession& GetTcpSession() { return GetInstanceTcpManager().GetTcpSession(); }

void ResetNet() {
  std::unique_ptr<TcpManager> old;
  {
    std::lock_guard g(managerMu);
    old = std::move(instance());
  }
  // Destroyed after managerMu is released, so the teardown does not hold up calls that need the
  // lock.
  old.reset();
}

}  // namespace morvia::secure
