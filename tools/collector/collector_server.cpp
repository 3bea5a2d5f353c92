/*
 * Runs the collector's side of the agent protocol over TCP, with TLS if a certificate is given.
 * Listen must succeed before Serve, which accepts connections and gives each its own thread in
 * serveConn. That thread exchanges keys, then reads frames until an error, a timeout or Stop,
 * passing decoded packs to the sink. The list of connections is shared under connMu_; a thread
 * marks itself done and reap later joins it. The sink is called from many threads at once, so it
 * has to do its own locking.
 */
#include "tools/collector/collector_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/io/data_input_x.h"
#include "lib/io/data_output_x.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/param_pack.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/payload.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/tcp_session.h"
#include "lib/util/dateutil/server_time.h"
#include "tools/collector/frame_io.h"
#include "tools/collector/key_exchange.h"
#include "tools/collector/rule_file.h"

namespace morvia::collector {
namespace {

using Clock = secure::NetConn::Clock;

constexpr int32_t kTagRuleId = 600;
// Far below the limit for later frames, because this one is read before the peer has shown that it
// knows the project.
constexpr int32_t kKeyRequestMax = 64 * 1024;

Clock::time_point after(int32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

CollectorServer::CollectorServer(CollectorOptions options, PackSink& sink, LogFn log)
    : opt_(std::move(options)), sink_(sink), log_(std::move(log)) {
  // An empty function would throw when called, so the other methods can log without a check.
  if (!log_) log_ = [](const std::string&) {};
}

CollectorServer::~CollectorServer() {
  Stop();
  // Joins the remaining threads, which use this object and the sink; the sink therefore has to
  // outlive the server.
  reap(true);
}

result::Status CollectorServer::Listen() {
  if (!opt_.tlsCert.empty()) {
    auto ctx = secure::TlsContext::Server(opt_.tlsCert, opt_.tlsKey, opt_.tlsClientCa);
    if (!ctx) return ctx.error();
    tls_ = *ctx;
  }
  std::string host, port;
  if (!secure::SplitHostPort(opt_.listen, &host, &port))
    return result::Error{"listen address needs a port: " + opt_.listen};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  // A null host together with AI_PASSIVE means the wildcard address, so ":6600" listens on all
  // interfaces.
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) return result::Error{"listen " + opt_.listen + ": " + ::gai_strerror(gai)};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  result::Error last{"listen " + opt_.listen + ": no address"};
  // Tries each address in turn and keeps the first that binds; if none does, the last bind or
  // listen error is returned.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    fd::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    const int one = 1;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.Get(), 128) != 0) {
      last = result::Error::FromErrno("listen " + opt_.listen);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
    // Read back from the socket, since a requested port 0 lets the system choose one.
    port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listen_ = std::move(fd);
    return result::Status::Ok();
  }
  return last;
}

void CollectorServer::Serve() {
  while (!stop_.load() && listen_) {
    pollfd p{listen_.Get(), POLLIN, 0};
    // The timeout bounds how long Stop goes unnoticed, and idle rounds are used to join finished
    // connections.
    if (::poll(&p, 1, 200) <= 0) {
      reap(false);
      continue;
    }
    fd::UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays queued and the listener stays
        // readable: wait for descriptors to come back instead of spinning.
        log_(std::string("accept: ") + std::strerror(errno) + "; waiting");
        reap(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      continue;
    }
    auto net = std::make_shared<secure::NetConn>(std::move(fd));
    auto conn = std::make_unique<Conn>();
    conn->net = net;
    conn->host = secure::HostOf(net->RemoteAddr());
    // Finished connections are cleared before the new one is counted. This runs before connMu_ is
    // taken below, as reap locks it too.
    reap(false);
    Conn* raw = conn.get();
    {
      std::lock_guard g(connMu_);
      // Stop sets the flag before it takes connMu_. So either this check sees the flag, or the
      // connection is already listed when Stop shuts down all of them.
      if (stop_.load()) break;
      if (!roomFor(conn->host)) {
        ++refused_;
        log_("refused a connection from " + conn->host + ": too many connections");
        continue;
      }
      conns_.push_back(std::move(conn));
    }
    try {
      raw->task = std::thread([this, raw] {
        serveConn(raw->net);
        // Has to be the thread's last act: once it is set, reap may join the thread and free the
        // Conn.
        raw->done.store(true);
      });
    } catch (const std::system_error& e) {
      ++refused_;
      log_(std::string("cannot serve a connection: ") + e.what());
      raw->net->Shutdown();
      // No thread exists to set this, and without it the entry would hold a place in the list
      // until shutdown.
      raw->done.store(true);
    }
  }
  reap(true);
}

bool CollectorServer::roomFor(const std::string& host) const {
  int all = 0, same = 0;
  for (const auto& c : conns_) {
    // A finished connection that is not yet joined no longer counts towards either limit.
    if (c->done.load()) continue;
    ++all;
    if (c->host == host) ++same;
  }
  return all < opt_.maxConnections && same < opt_.maxPerAddress;
}

void CollectorServer::Stop() {
  stop_.store(true);
  std::lock_guard g(connMu_);
  // Shutting the socket down wakes a thread blocked in a read or write. The threads are joined in
  // reap, not here.
  for (auto& c : conns_) c->net->Shutdown();
}

void CollectorServer::reap(bool all) {
  // Entries are moved out under the lock but joined after it is released, so a slow connection
  // does not hold up Stop.
  std::list<std::unique_ptr<Conn>> gone;
  {
    std::lock_guard g(connMu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done.load()) {
        if (all) (*it)->net->Shutdown();
        gone.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : gone) {
    if (c->task.joinable()) c->task.join();
  }
}

void CollectorServer::serveConn(const std::shared_ptr<secure::NetConn>& net) {
  AgentInfo agent;
  agent.peer = net->RemoteAddr();
  secure::ReadBuffer reader(*net);
  io::DataInputX in(reader);
  bool connected = false;
  try {
    // One deadline spans the TLS handshake and the key exchange together, so a peer cannot stretch
    // it by sending a little at a time.
    net->SetDeadline(after(opt_.handshakeTimeoutMs));
    if (tls_) {
      result::Status hs = net->StartTls(tls_, "");
      if (!hs.ok()) {
        ++refused_;
        log_("refused a connection from " + agent.peer + ": " + hs.error().message);
        return;
      }
    }
    const Frame request = ReadFrame(in, kKeyRequestMax);
    auto opened = OpenKeyRequest(request, opt_.project);
    if (opened.ok() && opened->level == 0 && !opt_.allowPlain) {
      opened = result::Error{"cipher level 0 is not accepted (see --allow-plain)"};
    }
    if (!opened.ok()) {
      ++refused_;
      log_("refused key exchange from " + agent.peer + ": " + opened.error().message);
      return;
    }
    ServedSession s{opened->level, NewSessionKeys(opened->level)};
    const int32_t publicIp = secure::IpToInt(secure::HostOf(agent.peer));
    const io::Bytes reply = BuildKeyReply(*s.keys, opt_.project, s.level, publicIp);
    // Sent with transfer key 0, since the agent learns the real one only from this reply.
    result::Status st = net->WriteAll(EncodeFrame(request.code, request.pcode, request.oid, 0, reply));
    if (!st.ok()) throw std::runtime_error(st.error().message);
    agent.oname = opened->oname;
    agent.oid = request.oid;
    agent.pcode = request.pcode;
    ++keyExchanges_;
    // Makes OnDisconnect run only for agents whose key exchange was completed.
    connected = true;
    log_("agent " + agent.oname + " (oid " + std::to_string(agent.oid) + ") connected from " + agent.peer +
         ", cipher level " + std::to_string(s.level));
    sink_.OnConnect(agent);

    while (!stop_.load()) {
      // Renewed for every frame, so it limits silence and not the length of the connection.
      net->SetReadDeadline(after(opt_.idleTimeoutMs));
      Frame f = ReadFrame(in, opt_.maxFrame);
      // The whole frame has been read by now, so skipping it leaves the stream at the start of the
      // next one.
      if (f.pcode != agent.pcode || f.oid != agent.oid) {
        ++dropped_;
        continue;
      }
      if (f.code == secure::NET_TIME_SYNC) {
        io::DataInputX sync(f.payload);
        io::DataOutputX answer(16);
        // Sends the agent's own time back ahead of the collector's, so the agent can relate the
        // answer to its request.
        answer.WriteLong(sync.ReadLong()).WriteLong(dateutil::SystemNow());
        net->SetWriteDeadline(after(opt_.handshakeTimeoutMs));
        st = net->WriteAll(EncodeFrame(secure::NET_TIME_SYNC, agent.pcode, agent.oid, s.keys->TRANSFER_KEY,
                                       answer.Buffer()));
        if (!st.ok()) throw std::runtime_error(st.error().message);
        continue;
      }
      if (s.level > 0 && f.transferKey != s.keys->TRANSFER_KEY) {
        ++dropped_;
        continue;
      }
      const io::Bytes payload = secure::OpenPayload(s.level, f.code, std::move(f.payload), *s.keys);
      if (payload.empty()) {
        ++dropped_;
        continue;
      }
      DecodedPack d;
      try {
        d = DecodePack(payload);
      } catch (const std::exception& e) {
        // A pack that cannot be decoded costs only itself; exceptions from outside this inner
        // block end the connection.
        ++dropped_;
        log_("undecodable pack from " + agent.oname + ": " + e.what());
        continue;
      }
      ++packs_;
      sink_.OnPack(agent, f.code, d);
      // Only a parameter pack with the rule id and "get" is answered; the sink has already been
      // given it like any other pack.
      if (auto* param = dynamic_cast<pack::ParamPack*>(d.pack.get());
          param != nullptr && param->Id == kTagRuleId && param->GetString("cmd") == "get") {
        answerRules(*net, agent, s, d);
      }
    }
  } catch (const std::exception& e) {
    if (!stop_.load()) log_("connection from " + agent.peer + " ended: " + e.what());
  }
  if (connected) {
    log_("agent " + agent.oname + " disconnected");
    sink_.OnDisconnect(agent);
  }
}

void CollectorServer::answerRules(secure::NetConn& net, const AgentInfo& agent, const ServedSession& s,
                                  const DecodedPack& request) {
  if (opt_.rulesPath.empty()) return;
  // Loaded anew for each request, so an edited rule file is served without a restart.
  auto data = LoadRuleData(opt_.rulesPath);
  if (!data.ok()) {
    log_(data.error().message);
    return;
  }
  pack::ParamPack answer;
  answer.Pcode = agent.pcode;
  answer.Oid = agent.oid;
  answer.Time = dateutil::SystemNow();
  answer.Id = kTagRuleId;
  // The cast relies on the caller having checked the type. Request is copied so that the agent can
  // match the answer to its question.
  answer.Request = static_cast<const pack::ParamPack&>(*request.pack).Request;
  answer.ToResponse();
  answer.Put("data", *data);
  io::Bytes payload = pack::ToBytesPack(answer);
  // Encrypts the payload in place, so it has to come before the frame is built; at level 0 the
  // bytes go out as they are.
  if (s.level > 0) s.keys->Cypher->Hide(payload);
  net.SetWriteDeadline(after(opt_.handshakeTimeoutMs));
  result::Status st = net.WriteAll(
      EncodeFrame(secure::NET_SECURE_HIDE, agent.pcode, agent.oid, s.keys->TRANSFER_KEY, payload));
  // Thrown rather than returned, so that serveConn ends the connection as it does for its own
  // failed writes.
  if (!st.ok()) throw std::runtime_error(st.error().message);
}

}  // namespace morvia::collector
