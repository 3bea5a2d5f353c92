/*
 * Moves packs from the send queue to the current connection. Start launches tasks that loop over
 * pass, which takes one pack, waits for a connection, sends a time sync when due, then protects
 * the pack with that connection's keys and sends it. passMu_ lets one task at a time through, so
 * packs are handed on in the order the queue yields them. SendFailover replays on a given link the
 * packs that pass stored in the retry queue.
 */
#include "lib/net/secure/sender.h"

#include "lib/io/data_output_x.h"
#include "lib/lang/pack/event_pack.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/pack_type.h"
#include "lib/metrics/metrics.h"
#include "lib/net/secure/payload.h"
#include "lib/util/dateutil/server_time.h"
#include "lib/util/memory/memory.h"

namespace morvia::secure {
namespace {

const char* kOverflowTitle = "NEW_OVERFLOW";

std::string overflowMessage() { return "Too big data: " + pack::GetPackTypeString(pack::PACK_EVENT); }

}  // namespace

Sender::Sender(const TcpSessionConfig& conf, TcpSession& tcp, SendQueue& queue, const StopFlag& stop)
    : conf_(conf), tcp_(tcp), queue_(queue), stop_(stop) {}

void Sender::Start() {
  if (conf_.QueueLogEnabled) {
    conf_.Log->Println("MV10900-02", "Tcp Sender Queue=", queue_.GetCapacity1(), ",", queue_.GetCapacity2(),
                       ",thread_count=", conf_.QueueTcpSenderThreadCount);
  }
  for (int i = 0; i < conf_.QueueTcpSenderThreadCount; ++i) tasks_.emplace_back([this] { run(); });
}

// The stop flag has to be set before; otherwise a task takes an empty send, logs it and waits for
// the next pack.
void Sender::Join() {
  if (tasks_.empty()) return;
  // Empty sends wake the task waiting for a pack; the others see the stop flag.
  for (size_t i = 0; i < tasks_.size(); ++i) queue_.PutForce1(TcpSend{});
  for (auto& t : tasks_) t.join();
  tasks_.clear();
}

void Sender::run() {
  TaskState state;
  while (!stop_.Stopped()) pass(state);
}

void Sender::pass(TaskState& state) {
  // Held through the waits for a pack and a connection, so a task may get it long after run looked
  // at the stop flag and must look again.
  std::lock_guard g(passMu_);
  if (stop_.Stopped()) return;
  bool drained = false;
  try {
    const size_t size1 = queue_.Size1(), size2 = queue_.Size2();
    if (conf_.QueueLogEnabled) conf_.Log->Println("MV10901-03", "Tcp queue len=", size1, ",", size2);
    if (size1 == static_cast<size_t>(queue_.GetCapacity1()))
      conf_.Log->Println("MV10901-04", "Tcp Queue1 Full", size1);
    if (size2 == static_cast<size_t>(queue_.GetCapacity2()))
      conf_.Log->Println("MV10901-05", "Tcp Queue2 Full", size2);

    TcpSend send = queue_.Get();
    // Join's wake-up arrives as an empty send; it is logged only when met while running.
    if (!send.pack) {
      if (!stop_.Stopped()) conf_.Log->Println("MV10901-06", "TcpQueue.Get is nil");
      return;
    }

    // Waits for the keeper's next connection instead of looking every 100 ms:
    // a collector away for long costs no wake-ups here.
    std::shared_ptr<Link> link;
    while (!(link = tcp_.Current())) {
      if (!tcp_.WaitForConnection()) return;
    }

    const int64_t now = dateutil::SystemNow();
    // The comparison is strict and the last sync is kept per task: after a sync at 1000 with an
    // interval of 300, the next is due from 1301 on.
    if (state.lastTimeSync + conf_.TimeSyncIntervalMs < now) {
      if (conf_.DebugTcpSendTimeSyncEnabled) {
        conf_.Log->Infoln("[DEBUG]", "NET_TIME_SYNC now=", now, ",last_time_sync=", state.lastTimeSync,
                          ",conf=", conf_.TimeSyncIntervalMs);
      }
      state.lastTimeSync = now;
      io::DataOutputX sync(8);
      sync.WriteLong(now);
      tcp_.Send(link, NET_TIME_SYNC, sync.Buffer(), true);
    }

    // The keys come from the link the frame is sent on, so a reconnect in between cannot pair this
    // payload with another connection's keys.
    Payload payload = BuildPayload(conf_.CypherLevel, send.flag, *send.pack, *link->keys);
    state.lastPayloadSize = payload.bytes.size();
    if (conf_.DebugTcpSendEnabled) {
      const std::string name = pack::GetPackTypeString(send.pack->GetPackType());
      if (conf_.DebugSendCovers(name)) {
        conf_.Log->Infoln("[DEBUG]", std::string(payload.logText) + name, " flush=", send.flush,
                          " size=", payload.bytes.size());
      }
    }
    // Stored before the send, so a pack whose write fails is already there for SendFailover. The
    // pack is kept, not its payload, which has to be built anew with the next connection's keys.
    if (conf_.NetFailoverRetrySendDataEnabled) tcp_.RetryQueue.PutForce(send);

    tcp_.Send(link, send.flag, payload.bytes, send.flush);

    if (payload.bytes.size() > static_cast<size_t>(conf_.NetSendMaxBytes)) sendOverflow("MV10902 ");
    drained = queue_.Size1() + queue_.Size2() == 0;
  } catch (const std::exception& e) {
    conf_.Log->Println("MV10901", " Recover", e.what());
    // An exception in the pass gives up the connection, while the task goes on with its next pass.
    tcp_.Close();
  }
  // The pack and its payload are freed by now; what this task freed goes
  // back to the shared lists before it waits (a backlog's small packs
  // would otherwise stay in its cache).
  if (drained) {
    memory::ThreadIdle();
    memory::ReleaseIfAsked();
  }
}

void Sender::sendOverflow(const char* logId) {
  auto event = std::make_shared<pack::EventPack>();
  event->Level = pack::FATAL;
  event->Title = kOverflowTitle;
  event->Message = overflowMessage();
  conf_.Log->Println(logId, event->Title, ",", event->Message);
  queue_.Put1(TcpSend{NET_SECURE_CYPHER, std::move(event), true});
}

bool Sender::SendFailover(const std::shared_ptr<Link>& link) {
  auto& retry = tcp_.RetryQueue;
  if (conf_.DebugTcpFailoverEnabled) conf_.Log->Infoln("MV174-D-01", "Open retry queue sz=", retry.Size());
  // Taken once, so packs stored during the replay cannot prolong the loop.
  const size_t count = retry.Size();
  for (size_t i = 0; i < count; ++i) {
    auto entry = retry.GetNoWait();
    if (!entry) break;
    if (!entry->pack) continue;
    Payload payload = BuildPayload(conf_.CypherLevel, entry->flag, *entry->pack, *link->keys);
    if (payload.bytes.size() > static_cast<size_t>(conf_.NetSendMaxBytes)) {
      sendOverflow("MV185");
      metrics::GetCounter("morvia_dropped_total", {"pack", "oversize_pack"}).Inc();
      continue;
    }
    // The write lock is held for one frame at a time, so another holder can write between replayed
    // frames, and the logging below runs without it.
    result::Status st = [&] {
      std::lock_guard g(link->writeMu);
      return tcp_.Write(*link, entry->flag, payload.bytes);
    }();
    if (!st.ok()) {
      const std::string name = pack::GetPackTypeString(entry->pack->GetPackType());
      if (conf_.NetWriteLockEnabled) {
        conf_.Log->Println("MV174-0301", "Error Write Lock Retry ", "t=", name, ", n=", payload.bytes.size(),
                           ",", st.error().message);
      } else {
        conf_.Log->Println("MV174-03", "Error Write Retry ", "t=", name, ", n=", payload.bytes.size(), ",",
                           st.error().message);
      }
      return false;
    }
  }
  std::lock_guard g(link->writeMu);
  // Read before the flush, which empties the buffer, because the debug line at the end reports it.
  const size_t buffered = link->wr->Buffered();
  result::Status st = tcp_.Flush(*link);
  if (!st.ok()) {
    conf_.Log->Println("MV174-04", "Error Flush Retry ", ",", st.error().message);
    return false;
  }
  if (conf_.DebugTcpFailoverEnabled)
    conf_.Log->Infoln("MV174-D-04", "Open retry counter ", "flush=", buffered);
  return true;
}

}  // namespace morvia::secure
