/*
 * Wires one session together and runs it from start to stop. Packs enter through Send or
 * SendProfile into two bounded queues for the sender tasks, the keeper thread maintains the
 * connection, and the receiver serves the receive queue. The tasks share conf_ by reference, so
 * options belong before the start, and initMu_ keeps starting and stopping from overlapping. Once
 * stopped, a manager starts no more tasks.
 */
#include "lib/net/secure/tcp_manager.h"

#include <algorithm>

#include "lib/metrics/metrics.h"

namespace morvia::secure {
namespace {

TcpSessionConfig configured(const std::vector<TcpSessionOption>& options) {
  TcpSessionConfig c;
  for (const auto& o : options) o(c);
  return c;
}

}  // namespace

// Members initialise in declaration order: conf_ comes before those that take settings from it,
// and tcp_ keeps references to conf_, master_, session_ and stop_, so these must outlive it.
TcpManager::TcpManager(const std::vector<TcpSessionOption>& options)
    : conf_(configured(options)),
      master_(conf_.Log),
      queue_(conf_.NetSendQueue1Size, conf_.NetSendQueue2Size),
      tcp_(conf_, master_, session_, stop_) {
  applyQueueLimits();
}

void TcpManager::applyQueueLimits() {
  queue_.SetCapacity(conf_.NetSendQueue1Size, conf_.NetSendQueue2Size);
  // Negative settings become 0 before the cast; -1 would otherwise turn into the largest size_t.
  // An entry without a pack counts as 0 bytes.
  queue_.SetByteLimit2(static_cast<std::size_t>(std::max<int64_t>(conf_.NetSendQueue2Bytes, 0)),
                       [](const TcpSend& s) { return s.pack ? s.pack->QueuedBytes() : 0; });
  queue_.SetByteLimit1(static_cast<std::size_t>(std::max<int64_t>(conf_.NetSendQueue1Bytes, 0)));
}

TcpManager::~TcpManager() { Stop(); }

void TcpManager::Configure(const std::vector<TcpSessionOption>& options) {
  std::lock_guard g(initMu_);
  for (const auto& o : options) o(conf_);
  applyQueueLimits();
}

result::Status TcpManager::StartNet(const std::vector<TcpSessionOption>& options) {
  {
    std::lock_guard g(initMu_);
    // Once a sender exists, tasks may be reading conf_ without a lock, so options passed to a
    // repeated start are ignored.
    if (!sender_) {
      for (const auto& o : options) o(conf_);
      applyQueueLimits();
    }
  }
  master_.ApplyAccessKey(conf_.AccessKey, conf_.CypherLevel);
  // InitSender sets the failover callback, so it must run before GetTcpSession starts the keeper,
  // which reads the callback without a lock.
  InitSender();
  InitReceiver();
  GetTcpSession();
  if (!tcp_.WaitForConnection()) return result::Error{"stopped before a collector connection was up"};
  return result::Status::Ok();
}

void TcpManager::InitSender() {
  std::lock_guard g(initMu_);
  if (sender_ || stop_.Stopped()) return;
  sender_ = std::make_unique<Sender>(conf_, tcp_, queue_, stop_);
  tcp_.SetFailover([this](const std::shared_ptr<Link>& link) { return sender_->SendFailover(link); });
  sender_->Start();
}

void TcpManager::InitReceiver() {
  std::lock_guard g(initMu_);
  if (receiver_ || stop_.Stopped()) return;
  receiver_ = std::make_unique<Receiver>(conf_, tcp_, master_, recv_, stop_);
  receiver_->Start();
}

TcpSession& TcpManager::GetTcpSession() {
  std::lock_guard g(initMu_);
  if (!keeper_.joinable() && !stop_.Stopped()) keeper_ = std::thread([this] { tcp_.RunKeeper(); });
  return tcp_;
}

namespace {

// This counter and the next share a name and differ in the reason label; their sum is the total in
// the log lines.
metrics::Counter& droppedFull() {
  static metrics::Counter& c = metrics::GetCounter("morvia_dropped_total", {"pack", "queue_full"});
  return c;
}
metrics::Counter& droppedBytes() {
  static metrics::Counter& c = metrics::GetCounter("morvia_dropped_total", {"pack", "queue_bytes"});
  return c;
}

}  // namespace

bool TcpManager::Send(uint8_t flag, std::shared_ptr<pack::Pack> p, bool flush) {
  if (!p) return false;
  // Taken before the move below, which leaves p null.
  const std::size_t bytes = p->QueuedBytes();
  std::size_t evicted = 0;
  const bool ok = queue_.Put1(TcpSend{flag, std::move(p), flush}, &evicted);
  // Reports outrank the bulk log traffic: queued raw records made room.
  if (evicted > 0) {
    droppedBytes().Inc(evicted);
    conf_.Log->Println("MV10901-07", "Tcp Queue2 Drop", "evicted=", evicted, ",for_queue1_pack_bytes=", bytes,
                       ",dropped=", droppedFull().Value() + droppedBytes().Value());
  }
  if (ok) return true;
  // Put1 gives no reason, so the entry count decides: at a limit of 512, 512 queued entries count
  // as queue_full, fewer as queue_bytes.
  const bool full = queue_.Size1() >= static_cast<std::size_t>(std::max(conf_.NetSendQueue1Size, 0));
  (full ? droppedFull() : droppedBytes()).Inc();
  conf_.Log->Println("MV10901-08", "Tcp Queue1 Drop", full ? "entries=" : "bytes=",
                     full ? queue_.Size1() : queue_.Bytes1(), ",pack_bytes=", bytes,
                     ",dropped=", droppedFull().Value() + droppedBytes().Value());
  return false;
}

bool TcpManager::SendProfile(uint8_t flag, std::shared_ptr<pack::Pack> p, bool flush) {
  if (!p) return false;
  const std::size_t bytes = p->QueuedBytes();
  if (queue_.Put2(TcpSend{flag, std::move(p), flush})) return true;
  // Refused for its entries or its bytes; the bulk log traffic is what a
  // long outage loses first, counted and logged (at most once per 10 s).
  const bool full = queue_.Size2() >= static_cast<std::size_t>(std::max(conf_.NetSendQueue2Size, 0));
  (full ? droppedFull() : droppedBytes()).Inc();
  conf_.Log->Println("MV10901-07", "Tcp Queue2 Drop", full ? "entries=" : "bytes=",
                     full ? queue_.Size2() : queue_.Bytes2(), ",pack_bytes=", bytes,
                     ",dropped=", droppedFull().Value() + droppedBytes().Value());
  return false;
}

void TcpManager::Stop() {
  std::lock_guard g(initMu_);
  // The flag comes first: a task woken by the next steps must find it set, or it would go back to
  // waiting.
  stop_.Stop();
  recv_.Close();
  tcp_.Interrupt();
  if (keeper_.joinable()) keeper_.join();
  if (sender_) sender_->Join();
  if (receiver_) receiver_->Join();
  // With the keeper gone, this also closes a link it published just after Interrupt ran.
  tcp_.Close();
}

}  // namespace morvia::secure
