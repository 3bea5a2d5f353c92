/*
 * One task loops over passes: wait for a connection, read a frame, then either move the clock or
 * open the payload and queue its pack. Each pass takes the link once and uses that link's keys
 * throughout, so a reconnect midway cannot mix two key sets.
 */
#include "lib/net/secure/receiver.h"

#include "lib/io/data_input_x.h"
#include "lib/lang/pack/pack_io.h"
#include "lib/net/secure/payload.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::secure {

Receiver::Receiver(const TcpSessionConfig& conf, TcpSession& tcp, SecurityMaster& master, RecvQueue& recv,
                   const StopFlag& stop)
    : conf_(conf), tcp_(tcp), master_(master), recv_(recv), stop_(stop) {}

void Receiver::Start() {
  task_ = std::thread([this] { run(); });
}

void Receiver::Join() {
  if (task_.joinable()) task_.join();
}

bool Receiver::ApplyTimeSync(io::ByteView payload, int64_t now) {
  io::DataInputX in(payload);
  const int64_t agentTime = in.ReadLong();
  const int64_t serverTime = in.ReadLong();
  // With now at 10000, an echo of 9600 has age 400 and moves the clock; 9500 has age 500 and is
  // ignored.
  int64_t age = 0;
  // A forged echo far from now must not overflow the age.
  if (__builtin_sub_overflow(now, agentTime, &age) || age >= TIME_SYNC_MAX_AGE_MS) return false;
  dateutil::SetServerTime(serverTime, 1);
  return true;
}

void Receiver::run() {
  if (!master_.WaitForInit(stop_)) return;
  while (!stop_.Stopped()) {
    try {
      pass();
    } catch (const std::exception& e) {
      conf_.Log->Println("MV721", " Recover", e.what());
    }
    // Also keeps the loop from spinning when pass returns or throws at once.
    stop_.SleepFor(1);
  }
}

void Receiver::pass() {
  if (!tcp_.WaitForConnection()) return;
  std::shared_ptr<Link> link = tcp_.Current();
  // Only a link whose key exchange succeeded may move the clock or deliver packs.
  if (!link || !link->keys || !link->keys->Cypher) return;
  TcpReturn frame = tcp_.Read(link);
  if (frame.Code == NET_TIME_SYNC) {
    ApplyTimeSync(frame.Data, dateutil::SystemNow());
    return;
  }
  io::Bytes payload;
  if (conf_.CypherLevel > 0) {
    if (frame.TransferKey != link->keys->TRANSFER_KEY) return;  // a stale or foreign key
    payload = OpenPayload(conf_.CypherLevel, frame.Code, std::move(frame.Data), *link->keys);
  } else {
    payload = std::move(frame.Data);
  }
  // OpenPayload returns nothing for a code it does not know, so such frames end here, before
  // parsing.
  if (payload.empty()) return;
  std::shared_ptr<pack::Pack> p = pack::ToPack(payload);
  // Blocks while the queue is full, which also holds back the next read.
  recv_.Put(std::move(p));
}

}  // namespace morvia::secure
