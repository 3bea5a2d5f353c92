/*
 * Turns numbered events into log packs and sends them from a background thread. Raising an event
 * only stamps and queues it, so the caller is not held up by sending; the sender takes events off
 * the queue, adds the session's project code and object id, and passes each pack on. The free
 * functions share one process-wide channel, which stays off until DebugInit. Every start has its
 * own queue and stop flag, which the sender holds by shared pointer, so stopping can let go of the
 * channel's queue while the thread is still finishing.
 */
#include "common/debug_message.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "lib/lang/value/text_value.h"
#include "lib/metrics/metrics.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"
#include "lib/util/queue/request_queue.h"

namespace morvia::common {

using result::Error;
using result::Status;

namespace {

// The texts are string literals, so the views handed out stay valid for the life of the process.
const std::map<int, std::string_view>& codeTable() {
  static const std::map<int, std::string_view> t = {
      {1, "RawData Send Fail"},
      {2, "Session Info Map Over"},
      {3, "Session State Map Over"},
      {4, "Tcp State Map Over"},
      {5, "RunBPFTrace RemoveMemlock Fail"},
      {6, "RunBPFTrace loadBPF Fail"},
      {100, "Run Init Ok"},
      {101, "RunBPFTrace Run OK"},
      {102, "RunBPFTrace LoadBPF OK"},
      {103, "Run TagRule Load OK"},
      {104, "Run K8S Check OK"},
      {105, "Merge Data Start"},
      {106, "Merge Data Complete"},
      {107, "Interval Function Start"},
      {108, "Interval Function Complete"},
      {109, "RunPacketTrace Run OK"},
      {111, "Tag Rule Load Start"},
      {112, "Tag Rule Load Complete"},
      {113, "Map Over Check Start"},
      {114, "MAP Over Check End"},
      {115, "Send Tag Data Fail"},
      {116, "Send Tag Data OK"},
      {117, "Send Tag List Fail"},
      {118, "Send Tag List OK"},
      {201, "RawData Packet Size BIG"},
      {301, "BPF Log Message"},
  };
  return t;
}

// The debug sink: switched on by DebugInit, drained by one sender thread.
class DebugChannel {
 public:
  void Init(std::shared_ptr<logger::Logger> log, int capacity) {
    // Must come before the lock, because Stop takes the same non-recursive mutex. It also joins an
    // earlier sender: assigning to a thread that is still joinable would terminate the process.
    Stop();
    std::lock_guard lk(mu_);
    log_ = std::move(log);
    queue_ = std::make_shared<queue::RequestQueue<DMessage>>(capacity);
    on_.store(true);
    // A fresh flag for each start; the earlier sender keeps its own, which stays set.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    sender_ = std::thread(&DebugChannel::run, queue_, log_, stop_);
  }

  void Stop() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      on_.store(false);
      if (stop_) stop_->store(true);
      t = std::move(sender_);
      // Events still queued are not flushed: the sender leaves its loop at the next check of the
      // flag, and the queue goes with its last holder.
      queue_.reset();
    }
    // Joined outside the lock, so a concurrent Raise does not wait while the sender finishes a
    // sleep or a send.
    if (t.joinable()) t.join();
  }

  bool On() const { return on_.load(); }

  Status Raise(int code, std::optional<Error> err, std::string_view arg) {
    // A cheap way out without the mutex while the sink is off. The queue is checked again below,
    // since Stop may run in between.
    if (!on_.load()) return {};
    std::shared_ptr<queue::RequestQueue<DMessage>> q;
    std::shared_ptr<logger::Logger> log;
    {
      std::lock_guard lk(mu_);
      q = queue_;
      log = log_;
    }
    if (!q) return {};
    // The time is taken here and travels as FirstTime, while the pack's own Time is set when it is
    // built for sending.
    DMessage m{code, std::string(DebugText(code)), std::move(err), dateutil::Now(), std::string(arg)};
    if (!q->Put(std::move(m))) {
      metrics::GetCounter("morvia_dropped_total", {"debug_message", "queue_full"}).Inc();
      if (log) log->Println("DebugMessage", "Debug Message Channel Full");
      return Error{"Debug Message Channel Full"};
    }
    return {};
  }

 private:
  // debugRun. Waits for the session's identity instead of giving up: the boot
  // starts the sink before the session has one.
  static void run(std::shared_ptr<queue::RequestQueue<DMessage>> q, std::shared_ptr<logger::Logger> log,
                  std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
      try {
        auto& sm = secure::GetSecurityMaster();
        if (sm.PCODE() == 0 || sm.OID() == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        auto m = q->GetTimeout(100);
        if (!m) {
          // After an empty poll the sender rests up to a second, in slices of 100 ms so that a
          // stop is noticed soon.
          for (int i = 0; i < 10 && !stop->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        secure::SendProfile(secure::NET_SECURE_HIDE, buildDebugPack(*m, sm.PCODE(), sm.OID()), false);
      } catch (const std::exception& e) {
        // The loop goes on after an exception, but an event already taken from the queue is not
        // put back.
        if (log) log->Println("DebugRun", e.what());
      }
    }
    if (log) log->Println("DebugRun", "DebugRun End");
  }

  std::mutex mu_;
  std::atomic<bool> on_{false};
  std::shared_ptr<queue::RequestQueue<DMessage>> queue_;
  std::shared_ptr<logger::Logger> log_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread sender_;
};

DebugChannel& channel() {
  static DebugChannel* c = new DebugChannel();  // lives until exit, never destroyed under a running sender
  return *c;
}

}  // namespace

std::string_view DebugText(int code) {
  auto it = codeTable().find(code);
  return it == codeTable().end() ? std::string_view{} : it->second;
}

void DebugInit(std::shared_ptr<logger::Logger> log, int capacity) {
  channel().Init(std::move(log), capacity);
}
void DebugStop() { channel().Stop(); }
bool DebugEnabled() { return channel().On(); }

Status DebugMessage(int code, std::optional<Error> err, std::string_view arg) {
  return channel().Raise(code, std::move(err), arg);
}

std::shared_ptr<pack::LogSinkPack> buildDebugPack(const DMessage& m, int64_t pcode, int32_t oid) {
  auto p = std::make_shared<pack::LogSinkPack>();
  p->Category = "#DebugMessage";
  p->Pcode = pcode;
  p->Oid = oid;
  p->Time = dateutil::Now();
  p->Line = p->Time;
  p->Fields->PutString("Message", m.msg);
  if (m.err) p->Fields->PutString("Error", m.err->message);
  p->Fields->PutString("FirstTime", std::to_string(m.firstTime));
  p->Fields->PutString("Arg", m.arg);
  return p;
}

}  // namespace morvia::common
