// The agent's identity towards the collector: project code and secret from
// the access key, object name and id decided at every connect, and the
// identity cipher that protects the key exchange.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/io/bytes.h"
#include "lib/logger/logger.h"
#include "lib/util/crypto/cypher.h"

namespace morvia::secure {

class StopFlag;

class SecurityMaster {
 public:
  explicit SecurityMaster(std::shared_ptr<logger::Logger> log);

  // Parses the access key into project code and secret and builds the
  // identity cipher; nothing happens when this key is already in force.
  void ApplyAccessKey(const std::string& accessKey, int cypherLevel);

  // Decides ONAME, OID and IP for a connection whose local address is localIp.
  void DecideAgentOnameOid(const std::string& localIp, const std::string& objectName);
  // A "morvia.*" variable the object name was made from ("morvia.ip",
  // "morvia.oname", ...). They are kept here, not in the process
  // environment: writing that while other threads read it is unsafe.
  std::string Variable(const std::string& name) const;

  int64_t PCODE() const { return pcode_.load(); }
  int32_t OID() const { return oid_.load(); }
  std::string ONAME() const;
  int32_t IP() const { return ip_.load(); }
  int32_t PUBLIC_IP() const { return publicIp_.load(); }
  void SetPublicIp(int32_t ip) { publicIp_.store(ip); }
  int64_t LastOid() const { return lastOid_.load(); }
  // The identity cipher; null until an access key was applied.
  std::shared_ptr<const crypto::Cypher> Cypher() const;

  // Waits until the identity cipher exists; false when stopped first.
  bool WaitForInit(const StopFlag& stop) const;
  // The same, giving up after the given seconds.
  bool WaitForInitFor(int seconds) const;

 private:
  // Sets the "morvia.*" variables; mu_ is held.
  void AutoAgentNameOrPattern(const std::string& localIp, const std::string& objectName);
  std::string variable(const std::string& name) const;

  std::shared_ptr<logger::Logger> log_;
  mutable std::mutex mu_;
  mutable std::condition_variable initCv_;
  std::map<std::string, std::string> vars_;
  std::atomic<int64_t> pcode_{0};
  std::atomic<int32_t> oid_{0};
  std::string oname_;
  std::atomic<int32_t> ip_{0};
  io::Bytes secureKey_;
  std::shared_ptr<const crypto::Cypher> cypher_;
  std::atomic<int32_t> publicIp_{0};
  std::string lastAccessKey_;
  std::atomic<int64_t> lastOid_{0};
};

// "a.b.c.d" as a number with a in the high byte; 0 unless there are four parts.
int32_t IpToInt(const std::string& ip);

// The container id of this process from its cgroup file, empty when none.
std::string OwnContainerId(const std::string& cgroupPath = "/proc/self/cgroup");

// Addresses of the interfaces that are up, loopback excluded, in interface order.
std::string UpInterfaceAddresses();

}  // namespace morvia::secure
