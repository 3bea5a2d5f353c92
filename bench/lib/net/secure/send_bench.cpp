// Throughput of the secure session from Send to a collector over loopback.
// The collector end only answers the key exchange and counts whole frames,
// so the figures are the agent's: framing, protection, buffered writes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "lib/lang/pack/log_sink_pack.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/lang/pack/sm_ping_pack.h"
#include "lib/lang/pack/tag_count_pack.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/list_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/security_master.h"
#include "lib/net/secure/tcp_manager.h"
#include "lib/net/secure/tcp_session.h"
#include "lib/util/crypto/access_key.h"
#include "lib/util/fd/unique_fd.h"
#include "tools/collector/access_key_maker.h"
#include "tools/collector/frame_io.h"
#include "tools/collector/key_exchange.h"

namespace morvia::secure {
namespace {

// Drives a TcpManager against a collector thread in the same process and measures how fast packs
// reach it as whole frames. Both ends work from this one access key: the manager is given it as
// text, and the collector parses it to open the key request and build the reply. RunSend starts
// the collector first, because the manager needs its port, then queues one pack per iteration and
// waits until the frame count covers them. The benchmarks differ in the pack, in the choice of
// Send or SendProfile, and in whether each pack asks for a flush.
const std::string kKey = collector::MakeAccessKey(77, io::Bytes(16, 0x42));

// Answers one key exchange per connection, then reads and counts frames.
class DrainCollector {
 public:
  DrainCollector() {
    listen_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_.Get(), 4);
    // The port was left at 0, so the kernel chose a free one at bind; getsockname reads it back
    // for Address().
    socklen_t len = sizeof a;
    ::getsockname(listen_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() polls the listening socket and must find it bound and
    // listening.
    task_ = std::thread([this] { serve(); });
  }
  ~DrainCollector() {
    // Set before the shutdown, so that once serve() falls out of its read loop it finds the flag
    // and ends instead of polling for another connection. The join comes after both.
    stop_ = true;
    {
      // serve() replaces net_ for each connection, so the pointer is read under the same lock.
      std::lock_guard g(mu_);
      if (net_) net_->Shutdown();
    }
    task_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint64_t Frames() const { return frames_.load(); }

 private:
  void serve() {
    const crypto::AccessKey project = crypto::Parse(kKey);
    while (!stop_) {
      pollfd p{listen_.Get(), POLLIN, 0};
      // The 50 ms timeout brings the loop back to the stop_ check even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      fd::UniqueFd fd(::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      auto net = std::make_shared<NetConn>(std::move(fd));
      {
        std::lock_guard g(mu_);
        // Published before the first read, so that the destructor can shut down a connection on
        // which serve() is waiting.
        net_ = net;
      }
      ReadBuffer reader(*net);
      io::DataInputX in(reader);
      // The frame loop below has no exit of its own: an exception from the key exchange or from a
      // read ends this connection, and the collector goes back to polling.
      try {
        const collector::Frame req = collector::ReadFrame(in, 65536);
        auto opened = collector::OpenKeyRequest(req, project);
        // Fresh keys are made for the level found in the request, and the reply names the same
        // level and goes out under the request's own code, pcode and oid.
        auto keys = collector::NewSessionKeys(opened->level);
        (void)net->WriteAll(collector::EncodeFrame(
            req.code, req.pcode, req.oid, 0, collector::BuildKeyReply(*keys, project, opened->level, 0)));
        for (;;) {
          const collector::Frame f = collector::ReadFrame(in, 1 << 30);
          // Time sync frames are left out because RunSend compares this count with its own sends;
          // counting them would end its wait too early. Relaxed order is enough, as no other data
          // is read on the strength of the count.
          if (f.code != NET_TIME_SYNC) frames_.fetch_add(1, std::memory_order_relaxed);
        }
      } catch (const std::exception&) {
      }
    }
  }

  fd::UniqueFd listen_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_{0};
  std::mutex mu_;
  std::shared_ptr<NetConn> net_;
  std::thread task_;
};

std::shared_ptr<pack::Pack> Ping() {
  auto p = std::make_shared<pack::SMPingPack>();
  p->Pcode = 77;
  p->Oid = 1;
  p->Time = 1700000000000;
  p->IP = 0x0A000001;
  p->Core = 8;
  return p;
}

// A minute report of 100 rows with the columns the agent sends.
std::shared_ptr<pack::Pack> Report100() {
  auto p = std::make_shared<pack::TagCountPack>();
  p->Pcode = 77;
  p->Oid = 1;
  p->Time = 1700000000000;
  p->Category = "npm_process_tag_data";
  p->Tags->PutLong("!rectype", 2);
  p->PutTag("ver", "Linux_1.0.0");
  p->PutTag("oname", "node-1");
  const char* texts[] = {"protocol",
                         "process_type",
                         "app_name",
                         "host_tag",
                         "pod_name",
                         "container_name",
                         "direction",
                         "foreign_ip",
                         "foreign_port",
                         "local_ip",
                         "local_port",
                         "foreign_pod_id",
                         "foreign_container_id"};
  // With the lists that follow, the report has 34 columns: 13 text, 10 integer, 1 blob, 8 float,
  // and the type and nat_ip columns. Each gets 100 entries, so a row is the same index across the
  // lists.
  for (const char* col : texts) {
    auto l = std::make_shared<value::ListValue>();
    // A cell is the first six characters of the column name and the row number: row 7 of
    // "protocol" holds "protoc-7".
    for (int r = 0; r < 100; ++r) l->AddString(std::string(col).substr(0, 6) + "-" + std::to_string(r));
    p->Put(col, l);
  }
  const char* ints[] = {"row_count",
                        "send_packet_count",
                        "recv_packet_count",
                        "send_packet_size",
                        "recv_packet_size",
                        "session_count",
                        "retransmission_count",
                        "lost_count",
                        "retransmission_timeout",
                        "nat_flag"};
  for (const char* col : ints) {
    auto l = std::make_shared<value::ListValue>();
    // Values run from 0 to 99 * 1013 = 100287, so the rows differ.
    for (int r = 0; r < 100; ++r) l->Add(std::make_shared<value::IntValue>(r * 1013));
    p->Put(col, l);
  }
  // Each row holds 64 bytes set to the row number, which makes 6400 bytes of blob data in this
  // column.
  auto hll = std::make_shared<value::ListValue>();
  for (int r = 0; r < 100; ++r)
    hll->Add(std::make_shared<value::BlobValue>(io::Bytes(64, static_cast<uint8_t>(r))));
  p->Put("session_count_logbits", hll);
  const char* floats[] = {"max_latency", "min_latency", "avg_latency", "max_jitter",
                          "min_jitter",  "avg_jitter",  "tot_latency", "tot_jitter"};
  for (const char* col : floats) {
    auto l = std::make_shared<value::ListValue>();
    for (int r = 0; r < 100; ++r) l->Add(std::make_shared<value::FloatValue>(static_cast<float>(r) * 0.37f));
    p->Put(col, l);
  }
  auto type = std::make_shared<value::ListValue>();
  auto nat = std::make_shared<value::ListValue>();
  for (int r = 0; r < 100; ++r) {
    type->AddString("SESSION");
    // Nulls are added rather than left out, so that this list is as long as the others.
    nat->Add(value::NullValue::Instance());
  }
  p->Put("type", type);
  p->Put("nat_ip", nat);
  return p;
}

// One raw session record.
std::shared_ptr<pack::Pack> RawLog() {
  auto p = pack::NewLogSinkPack();
  p->Pcode = 77;
  p->Oid = 1;
  p->Time = 1700000000000;
  p->Line = 1700000000001;
  p->Category = "#tcp_outbound_session_state";
  for (const char* t :
       {"local_ip", "local_port", "process_name", "process_type", "app_name", "host_tag", "foreign_ip",
        "foreign_port", "foreign_app_name", "pid", "pod_name", "container_name"}) {
    p->Tags->PutString(t, std::string(t) + "-value");
  }
  for (const char* f :
       {"send_packet_count", "recv_packet_count", "send_packet_size", "recv_packet_size", "session_count",
        "max_latency", "min_latency", "avg_latency", "max_jitter", "min_jitter", "avg_jitter",
        "retransmission_count", "lost_count", "retransmission_timeout"}) {
    // Figures go in as text here, unlike the typed lists of Report100.
    p->Fields->PutString(f, "12345");
  }
  return std::shared_ptr<pack::Pack>(std::move(p));
}

void RunSend(benchmark::State& state, std::shared_ptr<pack::Pack> pack, bool profile, bool flush) {
  // Declared before the manager and so destroyed after it: the manager has its peer for as long as
  // it lives.
  DrainCollector drain;
  TcpManager mgr({WithAccessKey(kKey), WithServers({drain.Address()}), WithObjectName("bench")});
  if (!mgr.StartNet().ok()) {
    state.SkipWithError("no connection");
    return;
  }
  // Serialized once outside the timed loop, just to learn the pack's size before the session works
  // on it.
  const size_t payload = pack::ToBytesPack(*pack).size();
  uint64_t sent = 0;
  for (auto _ : state) {
    while (
        !(profile ? mgr.SendProfile(NET_SECURE_HIDE, pack, flush) : mgr.Send(NET_SECURE_HIDE, pack, flush))) {
      std::this_thread::yield();  // the queue is full: wait for the senders
    }
    // Reached once the queue has taken the pack, so a refused attempt is not counted.
    ++sent;
  }
  // A last flushed frame behind them, in the same queue, pushes out whatever
  // the writer still holds.
  while (
      !(profile ? mgr.SendProfile(NET_SECURE_HIDE, Ping(), true) : mgr.Send(NET_SECURE_HIDE, Ping(), true))) {
    std::this_thread::yield();
  }
  while (drain.Frames() < sent + 1) std::this_thread::yield();
  // The wait above is for sent + 1 frames, the extra one being the closing ping. The rates leave
  // that ping out.
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(sent * (payload + FRAME_HEADER_SIZE)));
  state.counters["frame_bytes"] = static_cast<double>(payload + FRAME_HEADER_SIZE);
  // Stopped while the collector is still reading, before drain goes out of scope.
  mgr.Stop();
}

void BM_SendPing(benchmark::State& s) { RunSend(s, Ping(), false, true); }
void BM_SendReport100Rows(benchmark::State& s) { RunSend(s, Report100(), false, true); }
// Packs are queued without a flush, so the writer may gather many frames into one write; the two
// benchmarks above ask for a flush with every pack.
void BM_SendProfileRawLog(benchmark::State& s) { RunSend(s, RawLog(), true, false); }

// Real time gives packs per second; the process CPU time (agent tasks and the
// counting end together) gives the cost of one pack.
BENCHMARK(BM_SendPing)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2);
BENCHMARK(BM_SendReport100Rows)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2);
BENCHMARK(BM_SendProfileRawLog)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace morvia::secure

BENCHMARK_MAIN();
