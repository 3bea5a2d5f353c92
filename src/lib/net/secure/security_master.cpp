/*
 * Holds the agent's identity under one mutex. Applying an access key builds the cipher and wakes
 * the tasks waiting for it; deciding the name gathers facts about the host, makes the object name
 * from them and derives the id from that name. The numeric fields are atomics and are read without
 * the lock, while strings and the cipher pointer are copied out under it. The free functions that
 * gather host facts answer with an empty string or 0 on failure instead of throwing.
 */
#include "lib/net/secure/security_master.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

#include "lib/net/secure/stop_flag.h"
#include "lib/util/crypto/access_key.h"
#include "lib/util/oidutil/name_params.h"

namespace morvia::secure {
namespace {

std::string hostName() {
  // Zero-filled and passed one byte short, so the text stays terminated even if the name is cut.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

int32_t IpToInt(const std::string& ip) {
  uint32_t out = 0;
  int parts = 0;
  for (size_t start = 0;; ++parts) {
    const size_t dot = ip.find('.', start);
    const std::string_view part = std::string_view(ip).substr(start, dot - start);
    uint32_t v = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (r.ec != std::errc() || r.ptr != part.data() + part.size()) v = 0;
    out = (out << 8) | (v & 0xFF);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The last part leaves the loop before the increment, so four parts give a count of 3.
  return parts == 3 ? static_cast<int32_t>(out) : 0;
}

// Takes the text between the second and third slash of the first line: "12:cpuset:/docker/abc"
// gives "abc". With fewer than two slashes, as in "0::/", there is no id.
std::string OwnContainerId(const std::string& cgroupPath) {
  std::ifstream in(cgroupPath);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  size_t start = 0;
  for (int field = 0; field < 2; ++field) {
    start = line.find('/', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return line.substr(start, line.find('/', start) - start);
}

std::string UpInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // Keyed by interface index, so the joined text follows that index and not the order in which
  // getifaddrs lists the entries.
  std::map<unsigned, std::vector<std::string>> byIndex;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      // Drops 127.x.x.x addresses even on an interface that is not flagged as loopback.
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    byIndex[::if_nametoindex(a->ifa_name)].emplace_back(text);
  }
  ::freeifaddrs(list);
  std::string out;
  for (const auto& [index, addrs] : byIndex) {
    for (const auto& a : addrs) {
      if (!out.empty()) out += ',';
      out += a;
    }
  }
  return out;
}

SecurityMaster::SecurityMaster(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {}

std::string SecurityMaster::ONAME() const {
  std::lock_guard g(mu_);
  return oname_;
}

// The returned pointer keeps its cipher alive even if a new access key replaces it meanwhile.
std::shared_ptr<const crypto::Cypher> SecurityMaster::Cypher() const {
  std::lock_guard g(mu_);
  return cypher_;
}

void SecurityMaster::ApplyAccessKey(const std::string& accessKey, int cypherLevel) {
  try {
    std::lock_guard g(mu_);
    log_->Infoln("SecurityMaster", "identity cypher=", cypher_ ? "ready" : "none");
    // The key alone is not enough: after a failed first attempt the cipher is still null, so the
    // same key is tried again.
    if (cypher_ && accessKey == lastAccessKey_) return;
    lastAccessKey_ = accessKey;
    crypto::AccessKey key = crypto::Parse(accessKey);
    pcode_.store(key.pcode);
    secureKey_ = std::move(key.secret);
    cypher_ = std::make_shared<const crypto::Cypher>(
        crypto::NewCypher(secureKey_, 0, {crypto::WithCypherLevel(cypherLevel), crypto::WithLogger(log_)}));
  } catch (const std::exception& e) {
    log_->Println("MV10801", " Recover", e.what());
  }
  // Runs after the lock is released. Waiters test the cipher themselves, so a wake-up after a
  // failed parse does no harm.
  initCv_.notify_all();
}

std::string SecurityMaster::Variable(const std::string& name) const {
  std::lock_guard g(mu_);
  return variable(name);
}

// Expects mu_ to be held. Code already under the lock must use this one, since Variable would lock
// the same non-recursive mutex again.
std::string SecurityMaster::variable(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

void SecurityMaster::AutoAgentNameOrPattern(const std::string& localIp, const std::string& objectName) {
  auto setEnv = [this](const char* name, std::string value) { vars_[name] = std::move(value); };
  setEnv("morvia.ip", localIp);
  setEnv("morvia.port", "");
  setEnv("morvia.hostname", hostName());
  setEnv("morvia.type", "");
  setEnv("morvia.process", "");
  setEnv("morvia.docker", OwnContainerId());
  setEnv("morvia.ips", UpInterfaceAddresses());
  setEnv("morvia.name", objectName);
}

// The lock covers the whole decision, so ONAME and Variable cannot show a half-updated set of
// names.
void SecurityMaster::DecideAgentOnameOid(const std::string& localIp, const std::string& objectName) {
  std::lock_guard g(mu_);
  AutoAgentNameOrPattern(localIp, objectName);
  ip_.store(IpToInt(localIp));

  oidutil::NameParams params;
  params.SetIp(variable("morvia.ip"));
  for (const char* name : {"port", "hostname", "type", "process"}) {
    params.Set(name, variable(std::string("morvia.") + name));
  }
  params.Set("docker", oidutil::HashParam(variable("morvia.docker"), "none"));
  params.Set("ips", oidutil::HashParam(variable("morvia.ips"), "noneIP"));

  oname_ = params.MakeOname(variable("morvia.name"));
  // The id depends on the name alone: an unchanged name gives the same id at the next connect.
  const int32_t oid = oidutil::Crc32(oname_);
  oid_.store(oid);
  lastOid_.store(oid);
  vars_["morvia.oid"] = std::to_string(oid);
  vars_["morvia.oname"] = oname_;
}

// Waits in slices of one second, because the condition variable is tied to the cipher and not to
// the stop flag. A stop is therefore noticed after about a second at most.
bool SecurityMaster::WaitForInit(const StopFlag& stop) const {
  while (!stop.Stopped()) {
    if (WaitForInitFor(1)) return true;
  }
  return false;
}

bool SecurityMaster::WaitForInitFor(int seconds) const {
  std::unique_lock g(mu_);
  return initCv_.wait_for(g, std::chrono::seconds(seconds), [this] { return cypher_ != nullptr; });
}

}  // namespace morvia::secure
