// An in-process collector whose every connection runs a script, so a test can
// make it misbehave in exactly one way. It speaks the real protocol over real
// loopback sockets, built from the local collector's own pieces.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/io/data_input_x.h"
#include "lib/lang/pack/pack.h"
#include "lib/net/secure/net_conn.h"
#include "lib/net/secure/security_session.h"
#include "lib/net/secure/tcp_session.h"
#include "lib/util/crypto/access_key.h"
#include "lib/util/fd/unique_fd.h"
#include "tools/collector/frame_io.h"
#include "tools/collector/key_exchange.h"

namespace morvia::testing {

class ScriptedConn {
 public:
  ScriptedConn(std::shared_ptr<secure::NetConn> net, crypto::AccessKey project, const std::atomic<bool>& stop,
               int index);

  // Index of this connection among all the collector accepted, from 0.
  int Index() const { return index_; }
  bool Stopping() const { return stop_.load(); }
  secure::NetConn& Net() { return *net_; }
  io::DataInputX& In() { return in_; }

  collector::Frame ReadFrame(int32_t max = 64 * 1024 * 1024);
  // Reads the key exchange request and answers it as the real collector does.
  collector::KeyRequest Handshake();

  // After a handshake: the agent's identity and the keys handed out.
  int64_t Pcode() const { return pcode_; }
  int32_t Oid() const { return oid_; }
  int Level() const { return level_; }
  const secure::SessionKeys& Keys() const { return *keys_; }

  void WriteRaw(io::ByteView bytes);
  void WriteFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t transferKey, io::ByteView payload);
  // A pack frame for the agent, hidden with the session's hide key.
  void SendPack(pack::Pack& p, int32_t oid);
  void SendPack(pack::Pack& p) { SendPack(p, oid_); }
  // Reads frames until a pack arrives; time syncs are answered on the way.
  std::shared_ptr<pack::Pack> NextPack(uint8_t* code = nullptr);
  // Sleeps in short steps until the collector stops.
  void Idle();

 private:
  std::shared_ptr<secure::NetConn> net_;
  secure::ReadBuffer reader_;
  io::DataInputX in_;
  crypto::AccessKey project_;
  const std::atomic<bool>& stop_;
  int index_;
  int64_t pcode_ = 0;
  int32_t oid_ = 0;
  int level_ = 0;
  std::shared_ptr<const secure::SessionKeys> keys_;
};

class ScriptedCollector {
 public:
  using Script = std::function<void(ScriptedConn&)>;

  ScriptedCollector(crypto::AccessKey project, Script script);
  ~ScriptedCollector();

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  void Stop();

 private:
  void serve();

  crypto::AccessKey project_;
  Script script_;
  fd::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::pair<std::shared_ptr<secure::NetConn>, std::thread>> conns_;
};

}  // namespace morvia::testing
