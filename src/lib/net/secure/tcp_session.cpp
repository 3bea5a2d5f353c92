/*
 * Holds the single collector connection from dial to close. The keeper calls Open, which picks the
 * next server; connectTo dials, starts TLS if enabled, exchanges keys, and only then publishes the
 * link in client_. Send and Read work on a shared copy of that link, so a close on one task does
 * not free it under another. A failed read or write closes the link, and the keeper reconnects
 * after its next check. linkMu_ guards client_ and pending_, connectMu_ a whole connect, and a
 * link's writeMu its writer.
 */
#include "lib/net/secure/tcp_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "lib/io/data_output_x.h"
#include "lib/io/read_error.h"
#include "lib/metrics/metrics.h"
#include "lib/net/secure/stack_trace.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::secure {
namespace {

using Clock = NetConn::Clock;

Clock::time_point after(int32_t ms) { return Clock::now() + std::chrono::milliseconds(ms); }

std::string hex(io::ByteView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

// Returns at most what is buffered: with 100 bytes left and n = 300 it gives 100, and the caller
// asks again. The socket is read only when the buffer is empty, which keeps the bytes in order.
size_t ReadBuffer::Read(uint8_t* dst, size_t n, std::string* err) {
  if (pos_ == end_) {
    // Large reads skip the buffer.
    if (n >= buf_.size()) return conn_.Read(dst, n, err);
    const size_t r = conn_.Read(buf_.data(), buf_.size(), err);
    if (r == 0) return 0;
    pos_ = 0;
    end_ = r;
  }
  const size_t k = std::min(n, end_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

TcpSession::TcpSession(const TcpSessionConfig& conf, SecurityMaster& master, SecuritySession& session,
                       const StopFlag& stop)
    : conf_(conf), master_(master), session_(session), stop_(stop) {}

std::shared_ptr<Link> TcpSession::Current() const {
  std::lock_guard g(linkMu_);
  return client_;
}

bool TcpSession::WaitForConnection() const {
  std::unique_lock g(linkMu_);
  while (!client_) {
    if (stop_.Stopped()) return false;
    // Stop() signals a different condition variable, so the one-second limit makes sure the flag
    // is looked at again even without a notify.
    linkCv_.wait_for(g, std::chrono::seconds(1));
  }
  return true;
}

void TcpSession::Interrupt() {
  std::shared_ptr<Link> pending;
  {
    std::lock_guard g(linkMu_);
    pending = pending_;
  }
  // A connect in progress is not in client_ yet, so Close alone would miss it.
  if (pending) pending->conn->Shutdown();
  Close();
  linkCv_.notify_all();
}

void TcpSession::RunKeeper() {
  while (!stop_.Stopped()) {
    if (Open()) {
      // Ends on a stop or a lost link. With the defaults a loss is noticed within about 5000 ms
      // and the reconnect starts at once, while a failed attempt waits 3000 ms first.
      while (stop_.SleepFor(conf_.KeeperCheckIntervalMs) && IsConnected()) {
      }
    } else {
      stop_.SleepFor(conf_.ConnectRetryIntervalMs);
    }
  }
}

bool TcpSession::Open() {
  std::lock_guard connect(connectMu_);
  if (IsConnected()) return true;
  if (stop_.Stopped()) return false;
  if (master_.PCODE() == 0 || conf_.Servers.empty()) {
    Close();
    return false;
  }
  const int n = static_cast<int>(conf_.Servers.size());
  // dest_ starts at 0 and moves before use: with three servers the attempts go to 1, 2, 0, 1.
  const int dest = (dest_.load() + 1) % n;
  dest_.store(dest);
  const std::string& server = conf_.Servers[static_cast<size_t>(dest)];
  conf_.Log->Debug("Net TCP: server", server);
  return connectTo(server);
}

bool TcpSession::connectTo(const std::string& server) {
  auto dialed = NetConn::Dial(server, std::chrono::milliseconds(conf_.TcpConnectionTimeout));
  if (!dialed.ok()) {
    conf_.Log->Println("MV173", "Connection error. (invalid morvia.server.host key error.)",
                       dialed.error().message);
    metrics::GetCounter("morvia_collector_connect_failures_total").Inc();
    Close();
    return false;
  }
  auto link = std::make_shared<Link>(std::move(*dialed));
  {
    std::lock_guard g(linkMu_);
    pending_ = link;
  }
  // A stop that came while dialing would not have seen the link.
  if (stop_.Stopped()) link->conn->Shutdown();
  bool ok = false;
  try {
    if (conf_.Tls.enabled) {
      // Runs under connectMu_, so tls_ needs no lock of its own. After a failure it stays unset
      // and is built anew at the next attempt.
      if (!tls_) {
        auto ctx = TlsContext::Client(conf_.Tls);
        if (!ctx) throw std::runtime_error(ctx.error().message);
        tls_ = *ctx;
      }
      link->conn->SetDeadline(after(conf_.TcpSoTimeout));
      const std::string name = conf_.Tls.serverName.empty() ? HostOf(server) : conf_.Tls.serverName;
      result::Status st = link->conn->StartTls(tls_, name);
      if (!st.ok()) throw std::runtime_error(server + ": " + st.error().message);
    }
    // The local address is known only now, and the object name decided from it must be settled
    // before keyReset sends it.
    const std::string local = HostOf(link->conn->LocalAddr());
    master_.DecideAgentOnameOid(local, conf_.ObjectName);
    conf_.Log->Println(">>>>", "oname=", master_.ONAME(), ",oid=", master_.OID());

    // Renewed so the key exchange gets the full time, whatever the TLS handshake used.
    link->conn->SetDeadline(after(conf_.TcpSoTimeout));
    conf_.Log->Println(">>>>", "Write KeyReset");
    const io::Bytes request = keyReset();
    result::Status st = link->conn->WriteAll(request);
    if (!st.ok()) throw std::runtime_error(st.error().message);

    // Uses the link's own reader, since bytes read ahead past the reply stay in its buffer for the
    // receiver.
    const io::Bytes reply = readKeyReset(link->in);
    conf_.Log->Println(">>>>", "KeyReset");
    link->keys = session_.UpdateNetCypherKey(reply, master_, conf_.CypherLevel, conf_.Log);
    conf_.Log->Println(">>>>", "UpdateNetCypherKey");

    link->wr = std::make_unique<BufferedWriter>(*link->conn, conf_.WriteBufferSize());
    link->remote = link->conn->RemoteAddr();
    conf_.Log->Infoln("MV171", "PCODE=", master_.PCODE(), " OID=", master_.OID(), " ONAME=", master_.ONAME());
    conf_.Log->Infoln("MV174", "Net TCP: Connect to ", link->remote);

    lastConnectedTime_.store(dateutil::SystemNow());
    if (conf_.NetFailoverRetrySendDataEnabled && failover_) failover_(link);
    // Emptied with or without a resend, so no pack of an earlier link is left for a later one.
    RetryQueue.Clear();
    ok = !stop_.Stopped();
  } catch (const std::exception& e) {
    conf_.Log->Println("MV172", e.what(), StackTrace());
    metrics::GetCounter("morvia_collector_key_exchange_failures_total").Inc();
  }
  // Clearing pending_ and setting client_ under one lock leaves no gap in which Interrupt finds
  // the link in neither.
  std::lock_guard g(linkMu_);
  pending_.reset();
  if (!ok) {
    link->conn->Shutdown();
    client_.reset();
    lastConnectedTime_.store(0);
    return false;
  }
  // Published last: senders and the receiver see the link only once its keys
  // and writer are in place.
  client_ = std::move(link);
  metrics::GetCounter("morvia_collector_connects_total").Inc();
  metrics::GetGauge("morvia_collector_connected").Set(1);
  linkCv_.notify_all();
  return true;
}

// Builds the opening frame of the key exchange: greeting, object name and IP, encrypted when the
// level is above 0. Level 128 uses NET_KEY_RESET with slot 0; any other level uses
// NET_KEY_EXTENSION with the slot worked out from it.
io::Bytes TcpSession::keyReset() {
  try {
    if (!master_.WaitForInit(stop_)) throw std::runtime_error("stopped");
    const std::string oname = master_.ONAME();
    const int32_t ip = master_.IP();
    conf_.Log->Println(">>>>", "keyReset", "oname=", oname, ",ip=", ip);
    io::DataOutputX msg;
    msg.WriteText(KEY_RESET_GREETING).WriteText(oname).WriteInt(ip);
    io::Bytes body = msg.TakeBytes();
    const int level = conf_.CypherLevel;
    if (level > 0) body = master_.Cypher()->Encrypt(body);
    const uint8_t code = level == 128 ? NET_KEY_RESET : NET_KEY_EXTENSION;
    const int32_t slot = level == 128 ? 0 : KeyExtensionSlot(level);
    conf_.Log->Infoln("keyReset", "level=", level, " pcode=", master_.PCODE(), " oid=", master_.OID(),
                      " transfer=", slot, " msg=", hex(body));
    io::DataOutputX frame(FRAME_HEADER_SIZE + body.size());
    frame.WriteBytes(body).WriteSecureHeader(NET_SRC_AGENT, code, master_.PCODE(), master_.OID(), slot);
    return frame.TakeBytes();
  } catch (const std::exception& e) {
    conf_.Log->Println("MV175", "Recover ", e.what());
    throw;
  }
}

// Fields must be read in frame order, so the unused ones are read and dropped. A reply for another
// pcode or oid gives empty bytes, not an error. A timeout or closed connection is also reported
// with the access key text, followed by the underlying message.
io::Bytes TcpSession::readKeyReset(io::DataInputX& in) {
  conf_.Log->Println(">>>>", "readKeyReset start");
  try {
    in.ReadByte();
    in.ReadByte();
    const int64_t pcode = in.ReadLong();
    const int32_t oid = in.ReadInt();
    in.ReadInt();
    io::Bytes reply = in.ReadIntBytesLimit(KEY_RESET_REPLY_MAX);
    conf_.Log->Println(">>>>> readKeyReset", "pcod=", pcode, ", oid=", oid);
    if (pcode == master_.PCODE() && oid == master_.OID()) return reply;
    return {};
  } catch (const std::exception& e) {
    throw io::ReadError(std::string("the access key is not valid or the collector refused it: ") + e.what());
  }
}

// The caller must hold writeMu or own a link not yet published, and wr must exist. The payload is
// written as given; the header carries this link's transfer key, or 0 without keys.
result::Status TcpSession::Write(Link& link, uint8_t code, io::ByteView payload) {
  const auto header =
      FrameHeader(code, master_.PCODE(), master_.OID(), link.keys ? link.keys->TRANSFER_KEY : 0,
                  static_cast<uint32_t>(payload.size()));
  for (io::ByteView part : {io::ByteView(header.data(), header.size()), payload}) {
    while (!part.empty()) {
      const size_t available = link.wr->Available();
      // Write may take only a part: if 100 of 250 bytes are taken, the other 150 follow after the
      // flush.
      auto taken = link.wr->Write(part);
      if (!taken.ok()) return taken.error();
      part = part.subspan(*taken);
      if (part.empty()) break;
      // The buffer is full: out with it, then take the rest.
      conf_.Log->Printf("MV179", "available=%d, send=%d, remine=%d", available, *taken, part.size());
      result::Status st = link.wr->Flush();
      if (!st.ok()) return st;
    }
  }
  return result::Status::Ok();
}

result::Status TcpSession::Flush(Link& link) { return link.wr->Flush(); }

bool TcpSession::Send(uint8_t code, io::ByteView payload, bool flush) {
  return Send(Current(), code, payload, flush);
}

bool TcpSession::Send(const std::shared_ptr<Link>& link, uint8_t code, io::ByteView payload, bool flush) {
  if (!link) {
    conf_.Log->Println("MV176-01", " this.client is nil ");
    return false;
  }
  try {
    link->conn->SetWriteDeadline(after(conf_.TcpSoSendTimeout));
    // The writer is locked in either setting: a flush racing an append would
    // tear frames. The setting only names the lock in the log line.
    std::lock_guard g(link->writeMu);
    result::Status st = Write(*link, code, payload);
    if (!st.ok()) {
      if (conf_.NetWriteLockEnabled) {
        conf_.Log->Println("MV179-0201", " Write Lock Error", st.error().message, ",stack=", StackTrace());
      } else {
        conf_.Log->Println("MV179-02", " Write Error", st.error().message, ",stack=", StackTrace());
      }
      // Part of the frame may already be out, and a new frame behind it would be misread, so the
      // link is given up. writeMu is held here while closeLink takes linkMu_; locking them in the
      // opposite order elsewhere could deadlock.
      closeLink(link);
      return false;
    }
    if (flush) {
      const size_t buffered = link->wr->Buffered();
      st = Flush(*link);
      if (!st.ok()) {
        conf_.Log->Println("MV179-03", " Flush Error", st.error().message, ",stack=", StackTrace());
        closeLink(link);
        return false;
      }
      if (conf_.DebugTcpSendEnabled || conf_.DebugTcpFailoverEnabled) {
        conf_.Log->Infoln("MV174-D-03", "flush=", buffered, ", retry queue reset sz=", RetryQueue.Size());
      }
      // Without a flush the list stays, as those packs may still sit in the buffer.
      RetryQueue.Clear();
    }
    return true;
  } catch (const std::exception& e) {
    conf_.Log->Println("MV176", " Send Recover ", e.what());
    closeLink(link);
    return false;
  }
}

TcpReturn TcpSession::Read() { return Read(Current()); }

TcpReturn TcpSession::Read(const std::shared_ptr<Link>& link) {
  if (!link) return {};
  try {
    // Covers the wait for a frame to begin as well, so a connection silent for 120000 ms by
    // default is closed.
    link->conn->SetReadDeadline(after(conf_.TcpSoTimeout));
    io::DataInputX& in = link->in;
    const uint8_t source = in.ReadByte();
    const uint8_t code = in.ReadByte();
    const int64_t pcode = in.ReadLong();
    const int32_t oid = in.ReadInt();
    const int32_t transferKey = in.ReadInt();
    if (conf_.DebugTcpReadEnabled) {
      conf_.Log->Infoln("MV182-02", "Tcp Receive ", source, ", ", code, ", ", pcode, ", ", oid, ", ",
                        transferKey);
    }
    io::Bytes data = in.ReadIntBytesLimit(READ_MAX);
    // Checked after the body is read, so a skipped frame leaves the stream at the start of the
    // next one.
    if (pcode != master_.PCODE() || oid != master_.OID()) return {};
    return TcpReturn{code, std::move(data), transferKey};
  } catch (const std::exception& e) {
    conf_.Log->Println("MV183 Read Recover ", e.what(), "\n", StackTrace());
    closeLink(link);
    return {};
  }
}

void TcpSession::Close() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard g(linkMu_);
    link = std::move(client_);
    client_.reset();
    lastConnectedTime_.store(0);
    metrics::GetGauge("morvia_collector_connected").Set(0);
  }
  conf_.Log->Infoln("MV181", " Close TCP connection");
  if (link) link->conn->Shutdown();
}

void TcpSession::closeLink(const std::shared_ptr<Link>& link) {
  {
    std::lock_guard g(linkMu_);
    // A link replaced by a newer one is only shut down; the newer one stays.
    if (client_ != link) {
      link->conn->Shutdown();
      return;
    }
  }
  // Close locks linkMu_ itself, so the lock above has to be released first.
  Close();
}

}  // namespace morvia::secure
