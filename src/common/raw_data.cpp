#include "common/raw_data.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/debug_message.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::common {

using result::Error;
using result::Status;

namespace {

std::string real(double v) { return fmt::format("{:f}", v); }

}  // namespace

RawDataQueue& RawDataLogSinkChan() {
  static RawDataQueue* q = new RawDataQueue(kRawDataQueueSize);  // outlives every producer and the consumer
  return *q;
}

void setSourceInfo(pack::LogSinkPack& p, const std::string& ip, const std::string& port,
                   const tagutil::ProcessInfo* info) {
  auto& t = *p.Tags;
  t.PutString("local_ip", ip);
  t.PutString("local_port", port);
  if (!info) return;
  t.PutString("host_tag", info->HostName);
  t.PutString("process_tag", info->ProcessTagName);
  t.PutString("process_type", info->ProcessType);
  t.PutString("app_name", info->AppName);
  t.PutString("language_type", info->LanguageType);
  t.PutString("addinfo_type", info->AddInfoType);
  t.PutString("pod_name", info->PodName);
  t.PutString("container_name", info->ContainerName);
}

void setDestinationInfo(pack::LogSinkPack& p, const std::string& rawIP, const std::string& ip,
                        const std::string& port) {
  auto& t = *p.Tags;
  t.PutString("foreign_raw_ip", rawIP);
  t.PutString("foreign_ip", ip);
  t.PutString("foreign_port", port);
}

std::shared_ptr<pack::LogSinkPack> buildRawDataPack(const RawData& d, int64_t pcode, int32_t oid) {
  auto p = std::make_shared<pack::LogSinkPack>();
  p->Category = "#" + std::string(d.Category);
  p->Pcode = pcode;
  p->Oid = oid;
  p->Time = d.Time;
  const Tuple& t = d.Tuple;
  setSourceInfo(*p, t.Saddr, std::to_string(t.Sport), d.PInfo.get());
  setDestinationInfo(*p, t.Daddr, t.DNatAddr, std::to_string(t.Dport));
  p->Tags->PutString("pid", d.Pid);
  bool self = d.PInfo && t.Saddr == t.Daddr;
  p->Tags->PutString("foreign_pod_id", self ? d.PInfo->PodID : std::string());
  p->Tags->PutString("foreign_container_id", self ? d.PInfo->ContainerID : std::string());

  const MetricsData& m = d.MData;
  auto& f = *p->Fields;
  f.PutString("row_count.n", std::to_string(m.RowCount));
  f.PutString("send_packet_count.n", std::to_string(m.SendCount));
  f.PutString("recv_packet_count.n", std::to_string(m.RecvCount));
  f.PutString("send_packet_size.n", std::to_string(m.SendByte));
  f.PutString("recv_packet_size.n", std::to_string(m.RecvByte));
  f.PutString("session_count.n", std::to_string(m.Hll ? m.Hll->Cardinality() : 0));
  f.PutString("retransmission_timeout.n", std::to_string(m.Rto));
  if (m.Protocol == 6) {
    // Without a round-trip sample there is no latency figure to give.
    if (m.Samples > 0) {
      f.PutString("max_latency.n", real(m.MaxLatency / 1000.0));
      f.PutString("min_latency.n", real(m.MinLatency / 1000.0));
      f.PutString("avg_latency.n", real(m.AvgLatency / 1000.0));
      f.PutString("max_jitter.n", real(m.MaxJitter / 1000.0));
      f.PutString("min_jitter.n", real(m.MinJitter / 1000.0));
      f.PutString("avg_jitter.n", real(m.AvgJitter / 1000.0));
    }
    f.PutString("retransmission_count.n", std::to_string(m.RetransCount));
    f.PutString("lost_count.n", std::to_string(m.LostCount));
    if (m.Samples > 0) {
      f.PutString("tot_latency.n", real(static_cast<double>(m.LatencySum) / 1000.0));
      f.PutString("tot_jitter.n", real(static_cast<double>(m.JitterSum) / 1000.0));
    }
  }
  p->Line = dateutil::Now();
  return p;
}

Status SendLogsinkRawDataFunc(const RawData& d) {
  auto& sm = secure::GetSecurityMaster();
  int64_t pcode = sm.PCODE();
  int32_t oid = sm.OID();
  if (pcode == 0 || oid == 0) return Error{"Get Secure Error"};
  if (!secure::SendProfile(secure::NET_SECURE_HIDE, buildRawDataPack(d, pcode, oid), false))
    return Error{"send queue full"};
  return {};
}

void RawDataProcess(RawDataQueue& q, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto d = q.Poll(std::chrono::milliseconds(100));
    if (!d) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (!*d) continue;
    try {
      Status st = SendLogsinkRawDataFunc(**d);
      if (!st) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        st = SendLogsinkRawDataFunc(**d);
        if (!st) (void)DebugMessage(1, st.error());
      }
    } catch (const std::exception& e) {
      (void)DebugMessage(1, Error{e.what()});
    }
  }
}

}  // namespace morvia::common
