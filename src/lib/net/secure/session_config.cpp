/*
 * Builds the session settings: the struct supplies the defaults, and each With function returns a
 * closure that can overwrite one field when it is applied. When two closures set the same field,
 * the one applied last wins. The debug check compares pack names after trimming and lowercasing
 * both sides.
 */
#include "lib/net/secure/session_config.h"

#include <algorithm>
#include <cctype>

#include "lib/logger/empty_logger.h"

namespace morvia::secure {
namespace {

std::string normalName(std::string_view s) {
  // std::isspace needs a value in the unsigned char range; a negative char would be undefined
  // behaviour.
  const auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

TcpSessionConfig::TcpSessionConfig() : Log(std::make_shared<logger::EmptyLogger>()) {}

size_t TcpSessionConfig::WriteBufferSize() const {
  return NetWriteBufferSize < 1 ? 4096 : static_cast<size_t>(NetWriteBufferSize);
}

bool TcpSessionConfig::DebugSendCovers(const std::string& packName) const {
  const std::string name = normalName(packName);
  return std::any_of(DebugTcpSendPacks.begin(), DebugTcpSendPacks.end(),
                     [&](const std::string& p) { return normalName(p) == name; });
}

TcpSessionOption WithLogger(std::shared_ptr<logger::Logger> log) {
  return [log = std::move(log)](TcpSessionConfig& c) {
    // A null logger is ignored, which keeps Log non-null for code that uses it unchecked.
    if (log) c.Log = log;
  };
}

TcpSessionOption WithAccessKey(std::string accessKey) {
  // Copied, not moved, so the same option can be applied more than once.
  return [k = std::move(accessKey)](TcpSessionConfig& c) { c.AccessKey = k; };
}

TcpSessionOption WithServers(std::vector<std::string> servers) {
  return [s = std::move(servers)](TcpSessionConfig& c) { c.Servers = s; };
}

TcpSessionOption WithObjectName(std::string objectName) {
  return [n = std::move(objectName)](TcpSessionConfig& c) { c.ObjectName = n; };
}

TcpSessionOption WithTls(TlsSettings tls) {
  return [t = std::move(tls)](TcpSessionConfig& c) { c.Tls = t; };
}

}  // namespace morvia::secure
