/*
 * Plays the collector's side of the protocol inside the test process, so that a test can script
 * what the agent meets. ScriptedCollector listens on a loopback port, and its accept thread gives
 * each connection a thread that builds a ScriptedConn and runs the script on it. A script calls
 * Handshake before SendPack or NextPack, as these use the level and session keys it sets. Failures
 * are thrown and end only that connection's script. The shared stop_ flag ends the accept loop and
 * idle scripts.
 */
#include "lib/net/secure/scripted_collector.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "lib/io/data_output_x.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/payload.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"
#include "tools/collector/pack_json.h"

namespace morvia::testing {

ScriptedConn::ScriptedConn(std::shared_ptr<secure::NetConn> net, crypto::AccessKey project,
                           const std::atomic<bool>& stop, int index)
    : net_(std::move(net)),
      reader_(*net_),
      in_(reader_),
      project_(std::move(project)),
      stop_(stop),
      index_(index) {
  // The deadline is a point in time set once; ScriptedConn does not renew it for each read.
  net_->SetDeadline(secure::NetConn::Clock::now() + std::chrono::seconds(30));
}

collector::Frame ScriptedConn::ReadFrame(int32_t max) { return collector::ReadFrame(in_, max); }

collector::KeyRequest ScriptedConn::Handshake() {
  const collector::Frame request = ReadFrame(64 * 1024);
  auto opened = collector::OpenKeyRequest(request, project_);
  if (!opened.ok()) throw std::runtime_error(opened.error().message);
  level_ = opened->level;
  pcode_ = request.pcode;
  oid_ = request.oid;
  keys_ = collector::NewSessionKeys(level_);
  const io::Bytes reply = collector::BuildKeyReply(*keys_, project_, level_, secure::IpToInt("127.0.0.1"));
  // The frame carries transfer key 0 because the agent learns the session's real one from this
  // very reply.
  WriteFrame(request.code, pcode_, oid_, 0, reply);
  return *opened;
}

void ScriptedConn::WriteRaw(io::ByteView bytes) {
  result::Status st = net_->WriteAll(bytes);
  if (!st.ok()) throw std::runtime_error(st.error().message);
}

void ScriptedConn::WriteFrame(uint8_t code, int64_t pcode, int32_t oid, int32_t transferKey,
                              io::ByteView payload) {
  WriteRaw(collector::EncodeFrame(code, pcode, oid, transferKey, payload));
}

// The object id comes from the caller, not from the handshake, so a script can address a different
// object. Hide changes the payload in place and is skipped at level 0, though the frame code stays
// the same.
void ScriptedConn::SendPack(pack::Pack& p, int32_t oid) {
  io::Bytes payload = pack::ToBytesPack(p);
  if (level_ > 0) keys_->Cypher->Hide(payload);
  WriteFrame(secure::NET_SECURE_HIDE, pcode_, oid, keys_->TRANSFER_KEY, payload);
}

// Answers time sync requests on the way, so a script sees only packs. code may be null when the
// caller does not need the frame's code.
std::shared_ptr<pack::Pack> ScriptedConn::NextPack(uint8_t* code) {
  for (;;) {
    collector::Frame f = ReadFrame();
    if (f.code == secure::NET_TIME_SYNC) {
      io::DataInputX in(f.payload);
      io::DataOutputX answer;
      // The agent's own time goes back first, which lets it judge the age of the reply, followed
      // by this side's clock.
      answer.WriteLong(in.ReadLong()).WriteLong(dateutil::SystemNow());
      WriteFrame(secure::NET_TIME_SYNC, pcode_, oid_, keys_->TRANSFER_KEY, answer.Buffer());
      continue;
    }
    if (code != nullptr) *code = f.code;
    return collector::DecodePack(secure::OpenPayload(level_, f.code, std::move(f.payload), *keys_)).pack;
  }
}

void ScriptedConn::Idle() {
  while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ScriptedCollector::ScriptedCollector(crypto::AccessKey project, Script script)
    : project_(std::move(project)), script_(std::move(script)) {
  listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_.Get(), 16) != 0) {
    throw std::runtime_error("scripted collector cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, when the socket listens and port_ is set.
  acceptor_ = std::thread([this] { serve(); });
}

ScriptedCollector::~ScriptedCollector() { Stop(); }

void ScriptedCollector::Stop() {
  // Only the first call does the work, so the destructor may follow an explicit Stop.
  if (stop_.exchange(true)) return;
  // The acceptor ends first, so conns_ can no longer grow. All connections are then shut down
  // before the first join, so that scripts waiting on their socket can finish.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard g(mu_);
  for (auto& [net, t] : conns_) net->Shutdown();
  for (auto& [net, t] : conns_) t.join();
  conns_.clear();
  listen_.Reset();
}

void ScriptedCollector::serve() {
  while (!stop_.load()) {
    pollfd p{listen_.Get(), POLLIN, 0};
    // The 20 ms timeout bounds how long a stop goes unnoticed while no agent connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    fd::UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) continue;
    auto net = std::make_shared<secure::NetConn>(std::move(fd));
    const int index = accepted_.fetch_add(1);
    std::lock_guard g(mu_);
    // The thread holds its own reference to net, which keeps the connection alive while the script
    // runs. Exceptions are caught inside because one leaving a thread function would end the whole
    // test program.
    conns_.emplace_back(net, std::thread([this, net, index] {
                          try {
                            ScriptedConn c(net, project_, stop_, index);
                            script_(c);
                          } catch (const std::exception&) {
                            // The agent went away or sent what the script did not expect.
                          }
                          // Runs after a normal return and after an exception. conns_ still holds
                          // net, so without this the socket would stay open and the agent would
                          // not see the end.
                          net->Shutdown();
                        }));
  }
}

}  // namespace morvia::testing
