// The local collector: listens for agents, answers their key exchanges and
// time syncs, decodes every pack and hands it to the sinks, and answers the
// tag rule "get" from a rule file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/net/secure/net_conn.h"
#include "lib/net/secure/security_session.h"
#include "lib/net/secure/tls.h"
#include "lib/util/crypto/access_key.h"
#include "lib/util/fd/unique_fd.h"
#include "lib/util/result/result.h"
#include "tools/collector/live_view.h"
#include "tools/collector/pack_json.h"

namespace morvia::collector {

struct CollectorOptions {
  std::string listen = "127.0.0.1:6600";
  crypto::AccessKey project;  // the one project this collector serves
  std::string rulesPath;      // empty: "get" is not answered
  int32_t maxFrame = 64 * 1024 * 1024;
  int32_t handshakeTimeoutMs = 30000;
  // An agent sends a ping every 5 seconds; a connection silent for this long is dropped.
  int32_t idleTimeoutMs = 300000;
  // Cipher level 0 sends everything in the clear and proves nothing about
  // the peer; it is refused unless asked for.
  bool allowPlain = false;
  // Connections served at once, in all and from one address.
  int maxConnections = 256;
  int maxPerAddress = 16;
  // TLS around the frames when a certificate is given; with a client CA
  // every agent must present a certificate it signed.
  std::string tlsCert, tlsKey, tlsClientCa;
};

// The keys handed to one connected agent.
struct ServedSession {
  int level = 0;
  std::shared_ptr<const secure::SessionKeys> keys;
};

// Where decoded packs go.
class PackSink {
 public:
  virtual ~PackSink() = default;
  virtual void OnConnect(const AgentInfo&) {}
  virtual void OnDisconnect(const AgentInfo&) {}
  virtual void OnPack(const AgentInfo& agent, uint8_t frameCode, const DecodedPack& p) = 0;
};

class CollectorServer {
 public:
  using LogFn = std::function<void(const std::string&)>;

  CollectorServer(CollectorOptions options, PackSink& sink, LogFn log);
  ~CollectorServer();

  // Binds and listens; the port is known afterwards.
  result::Status Listen();
  int Port() const { return port_; }
  // Accepts agents until Stop; each connection is served by its own task.
  void Serve();
  // Ends Serve and every connection.
  void Stop();

  // Counters for the curious (and the tests).
  uint64_t KeyExchanges() const { return keyExchanges_.load(); }
  uint64_t Refused() const { return refused_.load(); }
  uint64_t Packs() const { return packs_.load(); }
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  struct Conn {
    std::shared_ptr<secure::NetConn> net;
    std::string host;
    std::thread task;
    std::atomic<bool> done{false};
  };
  void serveConn(const std::shared_ptr<secure::NetConn>& net);
  void answerRules(secure::NetConn& net, const AgentInfo& agent, const ServedSession& s,
                   const DecodedPack& request);
  void reap(bool all);
  // Whether one more connection from host stays within the caps; connMu_ held.
  bool roomFor(const std::string& host) const;

  CollectorOptions opt_;
  PackSink& sink_;
  LogFn log_;
  std::shared_ptr<const secure::TlsContext> tls_;
  fd::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex connMu_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::atomic<uint64_t> keyExchanges_{0}, refused_{0}, packs_{0}, dropped_{0};
};

}  // namespace morvia::collector
