/*
 * Traces the path to one destination with four threads that share a table of probes in flight,
 * keyed by sequence number. The send loop takes a limiter slot, adds to the work count and sends;
 * the ICMP listener, the TCP listener or the timeout loop later takes the probe out of the table,
 * records a hop and gives slot and count back. run() waits until the count is zero or the stop
 * source fires, joins the threads and trims the collected hops. An error in the send loop is
 * stored and stops all four.
 */
#include "traceroute/traceroute/methods/tcp/traceroute.h"

#include <linux/filter.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>

#include <cstdio>
#include <exception>
#include <random>
#include <thread>

#include "traceroute/traceroute/listener_channel/listener_channel.h"
#include "util/pcapture/decode/icmp.h"

namespace morvia::tcp {

using methods::TraceMap;
using methods::TracerouteHop;
using result::Error;

namespace {
// ICMP_FILTER of <linux/icmp.h>, which clashes with <netinet/ip_icmp.h>.
constexpr int kICMPFilter = 1;
}  // namespace

std::array<uint8_t, kProbeLen> BuildProbe(const util::IPAddress& src, const util::IPAddress& dst,
                                          uint16_t srcPort, uint16_t dstPort, uint32_t seq) {
  // Zero-filled, which also supplies the urgent pointer and the zero checksum field that the sum
  // below has to be taken over.
  std::array<uint8_t, kProbeLen> s{};
  s[0] = static_cast<uint8_t>(srcPort >> 8);
  s[1] = static_cast<uint8_t>(srcPort);
  s[2] = static_cast<uint8_t>(dstPort >> 8);
  s[3] = static_cast<uint8_t>(dstPort);
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  // acknowledgment number 0
  s[12] = 5 << 4;  // data offset: 20 bytes
  s[13] = 0x02;    // SYN
  // 14600 is 0x3908, so the bytes are 0x39 and 0x08.
  s[14] = static_cast<uint8_t>(kProbeWindow >> 8);
  s[15] = static_cast<uint8_t>(kProbeWindow & 0xff);
  uint16_t sum = util::TCPChecksum(src, dst, s);
  s[16] = static_cast<uint8_t>(sum >> 8);
  s[17] = static_cast<uint8_t>(sum);
  return s;
}

TraceMap ReduceFinalResult(const TraceMap& results, uint16_t maxHops, const std::string& dest) {
  TraceMap out;
  // A TTL whose probes were all lost still has records and is no gap. With records for TTLs 1 to 5
  // and the destination first answering at 3, the result holds 1 to 3; with TTLs 1, 2 and 4 it
  // holds 1 and 2. The counter is wider than maxHops so that it can pass 65535 and end the loop.
  for (uint32_t t = 1; t <= maxHops; ++t) {
    auto it = results.find(static_cast<uint16_t>(t));
    if (it == results.end() || it->second.empty()) break;
    out[static_cast<uint16_t>(t)] = it->second;
    bool reached = false;
    for (const auto& h : it->second) reached = reached || (h.Success && h.Address == dest);
    if (reached) break;
  }
  return out;
}

Traceroute::Traceroute(methods::TracerouteConfig config, std::string destIP, std::string srcIP,
                       std::shared_ptr<pcapture::PcapChannel> synackChan)
    : destIP_(util::ParseIP(destIP)),
      srcIP_(util::ParseIP(srcIP)),
      trcrtConfig_(config),
      synackChan_(std::move(synackChan)) {
  // The normalized text, since peers are compared with it as strings: an IPv6 address given in
  // upper case would otherwise never equal the listener's lower-case form.
  destText_ = destIP_.Valid() ? destIP_.text : destIP;
  // Gives the TCP listener a queue to wait on when the caller has no capture; ICMP answers and
  // timeouts still complete the trace.
  if (!synackChan_) synackChan_ = std::make_shared<pcapture::PcapChannel>(1);
}

Traceroute::~Traceroute() { ctx_.request_stop(); }

result::Result<TraceMap> Traceroute::Start() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::printf("Recover : %s\n", e.what());
    std::fflush(stdout);
    return Error{e.what()};
  }
}

result::Result<TraceMap> Traceroute::Start(std::stop_token stop) {
  std::stop_callback cancel(stop, [this] { ctx_.request_stop(); });
  auto res = Start();
  // Checked after the trace, so a partial result from a cancelled run is not returned as a
  // complete one.
  if (stop.stop_requested()) return Error{"trace to " + destText_ + " stopped"};
  return res;
}

result::Result<TraceMap> Traceroute::run() {
  const auto& c = trcrtConfig_;
  // Settings that cannot give a trace end it at once rather than wait.
  if (c.Timeout.count() <= 0) return Error{"Traceroute Config Error: timeout must be positive"};
  if (c.ParallelRequests == 0) return Error{"Traceroute Config Error: parallel requests must be positive"};
  if (c.NumMeasurements == 0) return Error{"Traceroute Config Error: measurement count must be positive"};
  if (c.MaxHops == 0) return Error{"Traceroute Config Error: max hops must be positive"};
  if (c.Port < 0 || c.Port > 65535)
    return Error{"Traceroute Config Error: bad port " + std::to_string(c.Port)};
  // `c` refers to this same member, so later reads see the lowered value.
  if (trcrtConfig_.MaxHops > kMaxTTL) trcrtConfig_.MaxHops = kMaxTTL;
  if (!destIP_.Valid()) return Error{"Traceroute Config Error: bad destination " + destText_};

  auto local = util::LocalIPPort(destIP_.text);
  if (!local.ok()) return local.error();
  srcIP_ = util::ParseIP(local->ip);
  // Only IPv6 text contains a colon. The family decides the socket types, the TTL option and
  // whether an IP header is stripped.
  ipv_ = local->ip.find(':') == std::string::npos ? 4 : 6;
  if (auto s = openSockets(); !s.ok()) return s.error();

  wg_ = 0;
  concurrentRequests_ = std::make_unique<parallel_limiter::ParallelLimiter>(c.ParallelRequests);
  {
    std::lock_guard g(resultsMu_);
    results_.clear();
  }
  {
    std::lock_guard g(inflightMu_);
    inflightRequests_.clear();
  }

  auto stop = ctx_.get_token();
  std::jthread timeouts([this, stop] { timeoutLoop(stop); });
  std::jthread icmp([this, stop] { icmpListener(stop); });
  std::jthread tcp([this, stop] { tcpListener(stop); });
  // Counts the send loop itself as one piece of work. Without it the wait below could see zero
  // before the first probe is sent, or between two probes when the first is answered quickly.
  addWork();
  std::jthread sender([this, stop] { sendLoop(stop); });
  {
    std::unique_lock g(wgMu_);
    // Also returns when a stop is requested, with work still open; probes left in flight then get
    // no record.
    wgCv_.wait(g, stop, [&] { return wg_ == 0; });
  }
  ctx_.request_stop();
  // The joins come before the result is read, so no thread can add a hop or an error after that,
  // and the sockets the listeners borrow stay open while they run.
  sender.join();
  tcp.join();
  icmp.join();
  timeouts.join();
  std::lock_guard g(resultsMu_);
  // An error wins over hops already collected.
  if (err_) return *err_;
  return ReduceFinalResult(results_, trcrtConfig_.MaxHops, destText_);
}

result::Status Traceroute::openSockets() {
  int family = ipv_ == 4 ? AF_INET : AF_INET6;
  tcpConn_.Reset(::socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!tcpConn_) return Error::FromErrno("listen tcp socket");
  // Only sent on: every inbound TCP segment of the host would otherwise
  // queue up on it.
  sock_filter dropAll{BPF_RET | BPF_K, 0, 0, 0};
  sock_fprog fp{1, &dropAll};
  setsockopt(tcpConn_.Get(), SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp);
  socklen_t len = 0;
  // The kernel writes the IP header, so the socket is bound to the address that BuildProbe puts
  // into the checksum. With a different source address the destination would drop the probe.
  sockaddr_storage src = srcIP_.SockAddr(0, len);
  if (bind(tcpConn_.Get(), reinterpret_cast<sockaddr*>(&src), len) != 0)
    return Error::FromErrno("bind tcp socket");

  icmpConn_.Reset(
      ::socket(family, SOCK_RAW | SOCK_CLOEXEC, ipv_ == 4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6}));
  if (!icmpConn_) return Error::FromErrno("listen icmp socket");
  // Let the kernel pass only the two error types handled.
  if (ipv_ == 4) {
    // A set bit blocks its type, hence the complement: types 11 and 3 give 0x808, and the mask is
    // 0xfffff7f7.
    uint32_t mask = ~((1u << decode::kICMPv4TimeExceeded) | (1u << decode::kICMPv4DestUnreachable));
    setsockopt(icmpConn_.Get(), SOL_RAW, kICMPFilter, &mask, sizeof mask);
  } else {
    icmp6_filter f;
    // Starts with everything blocked, so the two calls below open just the types wanted.
    ICMP6_FILTER_SETBLOCKALL(&f);
    ICMP6_FILTER_SETPASS(decode::kICMPv6TimeExceeded, &f);
    ICMP6_FILTER_SETPASS(decode::kICMPv6DestUnreachable, &f);
    setsockopt(icmpConn_.Get(), IPPROTO_ICMPV6, ICMP6_FILTER, &f, sizeof f);
  }
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  socklen_t anyLen = ipv_ == 4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (bind(icmpConn_.Get(), reinterpret_cast<sockaddr*>(&any), anyLen) != 0) {
    return Error::FromErrno("bind icmp socket");
  }
  return {};
}

void Traceroute::addWork() {
  std::lock_guard g(wgMu_);
  ++wg_;
}

void Traceroute::doneWork() {
  std::lock_guard g(wgMu_);
  if (--wg_ <= 0) wgCv_.notify_all();
}

void Traceroute::fail(Error e) {
  {
    std::lock_guard g(resultsMu_);
    // The first error is kept; later ones are often only its consequences.
    if (!err_) err_ = std::move(e);
  }
  // Outside the lock, because request_stop runs the registered stop callbacks on this thread.
  ctx_.request_stop();
}

void Traceroute::sendLoop(std::stop_token stop) {
  try {
    std::random_device rd;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    rng_ = static_cast<uint64_t>(ns) ^ (static_cast<uint64_t>(rd()) << 32 | rd());
    for (uint32_t ttl = 1; ttl <= trcrtConfig_.MaxHops && !stop.stop_requested(); ++ttl) {
      // Looked at once per TTL, so the TTL that reached the destination still gets its remaining
      // measurements. Probes with a higher TTL may already be out by then; ReduceFinalResult cuts
      // them off.
      if (reachedFinalHop_.TryTake()) break;
      for (uint16_t m = 0; m < trcrtConfig_.NumMeasurements; ++m) {
        // Waits here while ParallelRequests probes are unfinished. From here on the probe owns one
        // slot and one unit of work, and whoever completes it must return both exactly once.
        if (!concurrentRequests_->Start(stop)) break;
        addWork();
        bool ours = true;
        if (auto s = sendProbe(static_cast<uint16_t>(ttl), ours); !s.ok()) {
          fail(s.error());
          // False when the timeout loop or an answer already completed the probe; returning the
          // slot again would let too many probes run.
          if (ours) {
            concurrentRequests_->Finished();
            doneWork();
          }
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    std::printf("Recover : %s\n", e.what());
    std::fflush(stdout);
    fail(Error{e.what()});
  }
  // Gives back the unit that run() added for this loop, on the normal path and after an exception
  // alike.
  doneWork();
}

result::Status Traceroute::sendProbe(uint16_t ttl, bool& ours) {
  // Asked again for each probe to get a source port picked by the kernel. The address in use stays
  // the one run() bound the socket to.
  auto local = util::LocalIPPort(destIP_.text);
  if (!local.ok()) return local.error();
  std::mt19937_64 gen(rng_);
  // The top value 4294967295 is left out, so the acknowledgment, sequence number plus one, does
  // not wrap to 0.
  std::uniform_int_distribution<uint32_t> dist(0, 4294967294u);
  uint32_t seq = dist(gen);
  // The next probe seeds its generator from this value, which carries the random sequence on from
  // one call to the next.
  rng_ = gen();
  {
    // A sequence number already in flight would make two probes one.
    std::lock_guard g(inflightMu_);
    while (inflightRequests_.count(seq)) seq = dist(gen);
  }
  auto seg = BuildProbe(srcIP_, destIP_, local->port, static_cast<uint16_t>(trcrtConfig_.Port), seq);
  socklen_t len = 0;
  // Port 0, because the destination port travels inside the segment.
  sockaddr_storage dst = destIP_.SockAddr(0, len);
  // The TTL is a property of the socket, not of the packet, so setting it and sending form one
  // step under the lock.
  std::lock_guard g(tcpMu_);
  int v = ttl;
  int rc = ipv_ == 4 ? setsockopt(tcpConn_.Get(), IPPROTO_IP, IP_TTL, &v, sizeof v)
                     : setsockopt(tcpConn_.Get(), IPPROTO_IPV6, IPV6_UNICAST_HOPS, &v, sizeof v);
  if (rc != 0) return Error::FromErrno("set ttl");
  // In flight before it is on the wire: on a short path the answer can
  // be handled before sendto returns.
  addInflight(seq, Clock::now(), ttl);
  if (sendto(tcpConn_.Get(), seg.data(), seg.size(), 0, reinterpret_cast<sockaddr*>(&dst), len) < 0) {
    // Saved first, since the calls below may overwrite errno.
    int err = errno;
    // The timeout loop may have completed it meanwhile; then it is not ours.
    ours = takeInflight(seq).has_value();
    return Error::FromErrno("write ip " + destIP_.text, err);
  }
  return {};
}

void Traceroute::addInflight(uint32_t seq, Clock::time_point at, uint16_t ttl) {
  std::lock_guard g(inflightMu_);
  inflightRequests_[seq] = inflightData{at, ttl};
}

// Finds and removes under one lock, so when an answer, a timeout and a failed send compete for the
// same probe, just one gets it. That one alone records the hop and returns the slot; the others
// see nullopt and leave the probe alone.
std::optional<inflightData> Traceroute::takeInflight(uint32_t seq) {
  std::lock_guard g(inflightMu_);
  auto it = inflightRequests_.find(seq);
  if (it == inflightRequests_.end()) return std::nullopt;
  inflightData d = it->second;
  inflightRequests_.erase(it);
  return d;
}

void Traceroute::addHop(TracerouteHop hop) {
  std::lock_guard g(resultsMu_);
  results_[hop.TTL].push_back(std::move(hop));
}

void Traceroute::icmpListener(std::stop_token stop) {
  // Passing the token as parent lets a stop of the trace wake the reader too.
  listener_channel::ListenerChannel lc(icmpConn_.Get(), nullptr, stop);
  lc.Start();
  const bool v6 = ipv_ == 6;
  while (!stop.stop_requested()) {
    auto m = lc.Messages().Get(stop);
    if (!m) continue;
    std::span<const uint8_t> bytes(m->Msg);
    // A raw IPv4 socket delivers the IP header in front of the ICMP message, a raw IPv6 socket
    // does not.
    if (!v6) {
      auto body = decode::StripIPv4Header(bytes);
      if (!body.ok()) {
        std::fprintf(stderr, "%s\n", body.error().message.c_str());
        continue;
      }
      bytes = *body;
    }
    auto msg = decode::ParseICMP(bytes, v6);
    if (!msg.ok()) {
      std::fprintf(stderr, "%s\n", msg.error().message.c_str());
      continue;
    }
    if (!msg->IsError) {
      std::fprintf(stderr, "received icmp message of unknown type\n");
      continue;
    }
    handleICMPMessage(m->Peer, msg->Body);
  }
  lc.Stop();
}

void Traceroute::handleICMPMessage(const std::string& peer, std::span<const uint8_t> quoted) {
  auto seq = decode::QuotedTCPSequence(quoted, ipv_ == 6);
  if (!seq) return;
  auto d = takeInflight(*seq);
  if (!d) return;  // another trace's probe, or one already timed out
  // Measured when the message is handled, so time spent in the queue counts, unlike for a SYN-ACK,
  // which brings its capture time.
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - d->start);
  // The final-hop token goes before the slot is freed, so the send loop
  // sees it before it can move on to the next TTL.
  if (peer == destText_) reachedFinalHop_.Put();
  // Recorded before doneWork, which may bring the count to zero and let run() go on to the result.
  addHop(TracerouteHop{true, peer, d->ttl, rtt});
  // Null until run() creates the limiter, as when answers are fed in directly.
  if (concurrentRequests_) concurrentRequests_->Finished();
  doneWork();
}

void Traceroute::tcpListener(std::stop_token stop) {
  // No socket is needed: StartTCP reads only the capture queue.
  listener_channel::ListenerChannel lc(-1, synackChan_, stop);
  lc.StartTCP();
  while (!stop.stop_requested()) {
    auto m = lc.Messages().Get(stop);
    if (!m) continue;
    handleSynAck(m->Ack, m->Time);
  }
  lc.Stop();
}

void Traceroute::handleSynAck(uint32_t ack, Clock::time_point at) {
  // A SYN takes up one sequence number, so the probe sent with 1000 is acknowledged with 1001.
  // Captured segments of other connections normally match no probe and are dropped here.
  auto d = takeInflight(ack - 1);
  if (!d) return;
  auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(at - d->start);
  reachedFinalHop_.Put();
  addHop(TracerouteHop{true, destText_, d->ttl, rtt});
  if (concurrentRequests_) concurrentRequests_->Finished();
  doneWork();
}

void Traceroute::timeoutLoop(std::stop_token stop) {
  // A quarter of the timeout, but at least 1 ms so that the loop does not spin. With 250 ms the
  // check runs every 62 ms, so a lost probe is recorded roughly 250 to 312 ms after it was sent.
  auto period = std::max(trcrtConfig_.Timeout / 4, std::chrono::milliseconds(1));
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock g(m);
  // Nobody notifies this condition variable; it serves as a sleep that a stop can cut short. The
  // predicate is constantly false, so the body is entered after a stop as well and has to test for
  // it.
  while (!cv.wait_for(g, stop, period, [] { return false; })) {
    if (stop.stop_requested()) break;
    checkTimeouts(Clock::now());
  }
}

void Traceroute::checkTimeouts(Clock::time_point now) {
  // Lost probes are collected first and finished after the table is unlocked, so the results,
  // limiter and work locks are never taken while holding it.
  std::vector<inflightData> lost;
  {
    std::lock_guard g(inflightMu_);
    for (auto it = inflightRequests_.begin(); it != inflightRequests_.end();) {
      // A probe exactly as old as the timeout stays in flight until a later check.
      if (now - it->second.start > trcrtConfig_.Timeout) {
        lost.push_back(it->second);
        it = inflightRequests_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& d : lost) {
    addHop(TracerouteHop{false, "", d.ttl, std::nullopt});
    if (concurrentRequests_) concurrentRequests_->Finished();
    doneWork();
  }
}

TraceMap Traceroute::Results() const {
  std::lock_guard g(resultsMu_);
  return results_;
}

// While the send loop runs, it is included as one.
size_t Traceroute::Outstanding() const {
  std::lock_guard g(wgMu_);
  return static_cast<size_t>(wg_);
}

}  // namespace morvia::tcp
