/*
 * Moves raw session records from a bounded process-wide queue to the sender. The consumer polls
 * the queue, wraps each record in a pack with the session's identity, and raises debug event 1
 * when a record cannot be sent.
 */
#include "common/raw_data.h"

#include <chrono>
#include <thread>

#include "common/debug_message.h"
#include "common/raw_session_pack.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::common {

using result::Error;
using result::Status;

RawDataQueue& RawDataLogSinkChan() {
  static RawDataQueue* q = new RawDataQueue(kRawDataQueueSize);  // outlives every producer and the consumer
  return *q;
}

Status SendLogsinkRawDataFunc(const RawDataPtr& d) {
  auto& sm = secure::GetSecurityMaster();
  int64_t pcode = sm.PCODE();
  int32_t oid = sm.OID();
  if (pcode == 0 || oid == 0) return Error{"Get Secure Error"};
  if (!secure::SendProfile(secure::NET_SECURE_HIDE, std::make_shared<RawSessionPack>(d, pcode, oid, dateutil::Now()), false))
    return Error{"send queue full"};
  return {};
}

void RawDataProcess(RawDataQueue& q, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto d = q.Poll(std::chrono::milliseconds(100));
    if (!d) {
      // With the poll's own wait, an idle consumer can take about 200 ms to see the stop flag.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!*d) continue;
    try {
      Status st = SendLogsinkRawDataFunc(*d);
      if (!st) {
        // One retry after a short pause; a second failure drops the record. The retry reads the
        // identity and the time anew.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        st = SendLogsinkRawDataFunc(*d);
        if (!st) (void)DebugMessage(1, st.error());
      }
    } catch (const std::exception& e) {
      (void)DebugMessage(1, Error{e.what()});
    }
  }
}

}  // namespace morvia::common
