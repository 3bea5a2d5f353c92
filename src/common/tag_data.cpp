#include "common/tag_data.h"

#include <zlib.h>

#include <functional>

#include "lib/io/data_output_x.h"
#include "lib/lang/value/blob_value.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/double_value.h"
#include "lib/lang/value/float_value.h"
#include "lib/lang/value/int_value.h"
#include "lib/lang/value/null_value.h"
#include "lib/lang/value/text_value.h"
#include "lib/lang/value/value_type.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::common {

using result::Error;
using result::Status;

namespace {

value::ValuePtr text(std::string s) { return std::make_shared<value::TextValue>(std::move(s)); }
value::ValuePtr null() { return value::NullValue::Instance(); }

// Cells are immutable once added, so a cell equal to the one above it in the
// same column is shared instead of allocated again: most columns repeat
// from row to row.
template <class V, uint8_t Code, class T>
void addCell(value::ListValue& l, const T& v) {
  if (l.Size() > 0) {
    const value::ValuePtr& last = l.Get(l.Size() - 1);
    if (last->GetValueType() == Code && static_cast<const V&>(*last).Val == v) {
      l.Add(last);
      return;
    }
  }
  l.Add(std::make_shared<V>(v));
}
void addText(value::ListValue& l, const std::string& s) {
  addCell<value::TextValue, value::VALUE_TEXT>(l, s);
}
void addInt(value::ListValue& l, int32_t v) { addCell<value::IntValue, value::VALUE_DECIMAL_INT>(l, v); }
// Counts that outgrow 32 bits in a busy minute; the decimal encoding is as
// short as the number needs.
void addLong(value::ListValue& l, uint64_t v) {
  addCell<value::DecimalValue, value::VALUE_DECIMAL>(l, static_cast<int64_t>(v));
}
// Sums of microseconds as milliseconds.
void addTotalMs(value::ListValue& l, uint64_t us) {
  addCell<value::DoubleValue, value::VALUE_DOUBLE>(l, static_cast<double>(us) / 1000.0);
}
// Microseconds as milliseconds.
void addMs(value::ListValue& l, uint32_t us) {
  addCell<value::FloatValue, value::VALUE_FLOAT>(l, static_cast<float>(us) / 1000.0f);
}

int32_t crc(const io::DataOutputX& out) {
  io::ByteView b = out.Buffer();
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, b.data(), static_cast<uInt>(b.size()));
  return static_cast<int32_t>(static_cast<uint32_t>(c));
}

void putFoldTags(pack::TagCountPack& p, const FoldSettings& f) {
  p.Tags->Put("!rectype", std::make_shared<value::DecimalValue>(2));
  p.Tags->Put("ver", text(f.ver));
  p.Tags->Put("oname", text(f.oname));
}

std::shared_ptr<pack::TagCountPack> newPack(const char* category, int64_t pcode, int32_t oid, int64_t time) {
  auto p = std::make_shared<pack::TagCountPack>();
  p->Category = category;
  p->Time = time != 0 ? time : dateutil::Now();
  p->Pcode = pcode;
  p->Oid = oid;
  return p;
}

// Queues a report pack once the session knows who it is.
Status queue(int64_t count, const std::function<std::shared_ptr<pack::Pack>(int32_t)>& build) {
  if (count == 0) return Error{"td count zero"};
  auto& sm = secure::GetSecurityMaster();
  int32_t oid = sm.OID();
  if (sm.PCODE() == 0 || oid == 0) return Error{"secure err"};
  if (!secure::Send(secure::NET_SECURE_HIDE, build(oid), true)) return Error{"send queue full"};
  return {};
}

}  // namespace

std::unique_ptr<TagData> NewTagData() { return std::make_unique<TagData>(); }
std::unique_ptr<TagListData> NewTagListData() { return std::make_unique<TagListData>(); }

int32_t foldID(int32_t oid, const MergeKey& k) {
  io::DataOutputX out;
  out.WriteInt(oid);
  out.WriteText(k.LocalIP);
  out.WriteInt(k.LocalPort);
  out.WriteText(k.ForeignIP);
  out.WriteInt(k.ForeignPort);
  for (const std::string* s :
       {&k.Protocol, &k.Direction, &k.Pid, &k.HostName, &k.ProcessName, &k.ProcessType, &k.AppName,
        &k.PodName, &k.ContainerName, &k.ForeignPodID, &k.ForeignContainerID})
    out.WriteText(*s);
  return crc(out);
}

int32_t foldListID(int32_t oid, const TagKey& k) {
  io::DataOutputX out;
  out.WriteInt(oid);
  out.WriteText(k.IP);
  out.WriteInt(k.Port);
  out.WriteText(k.PodID);
  out.WriteText(k.ContainerID);
  return crc(out);
}

void TagData::SetFold(int32_t oid, std::string ver, std::string oname) {
  fold_ = FoldSettings{oid, std::move(ver), std::move(oname), true};
}

void TagData::Add(const MergeKey& k, const MetricsData& m, int mode) {
  addText(*Protocol, k.Protocol);
  addText(*ProcessType, k.ProcessType);
  addText(*AppName, k.AppName);
  addText(*HostName, k.HostName);
  addText(*PodName, k.PodName);
  addText(*ContainerName, k.ContainerName);
  // Always a cell, so the column stays aligned once any row has a command line.
  addText(*CmdLine, m.CmdLine);
  if (!m.CmdLine.empty()) hasCmdLine_ = true;
  addText(*Direction, k.Direction);
  addText(*LocalIP, k.LocalIP);
  addText(*LocalPort, std::to_string(k.LocalPort));
  addText(*ForeignIP, k.ForeignIP);
  addText(*ForeignPort, std::to_string(k.ForeignPort));
  addText(*ForeignPodId, k.ForeignPodID);
  addText(*ForeignContainerId, k.ForeignContainerID);

  addInt(*RowCount, static_cast<int32_t>(m.RowCount));
  addInt(*SendCount, static_cast<int32_t>(m.SendCount));
  addInt(*RecvCount, static_cast<int32_t>(m.RecvCount));
  addLong(*SendByte, m.SendByte);
  addLong(*RecvByte, m.RecvByte);
  std::size_t hllBytes = 1;
  if (m.Hll) {
    addInt(*SessionCount, static_cast<int32_t>(m.Hll->Cardinality()));
    io::Bytes registers = m.Hll->GetBytes();
    hllBytes = registers.size() + 5;
    SessionCountLogBits->Add(std::make_shared<value::BlobValue>(std::move(registers)));
  } else {
    addInt(*SessionCount, 0);
    SessionCountLogBits->Add(null());
  }

  if (mode == 1 && k.Protocol == "TCP") {
    if (m.Samples > 0) {
      addMs(*MaxLatency, m.MaxLatency);
      addMs(*MinLatency, m.MinLatency);
      addMs(*AvgLatency, m.AvgLatency);
      addTotalMs(*TotLatency, m.LatencySum);
      addMs(*MaxJitter, m.MaxJitter);
      addMs(*MinJitter, m.MinJitter);
      addMs(*AvgJitter, m.AvgJitter);
      addTotalMs(*TotJitter, m.JitterSum);
    } else {
      // No round-trip sample in the row (a session-end row): no figure, not 0.
      for (auto* l : {&MaxLatency, &MinLatency, &AvgLatency, &TotLatency, &MaxJitter, &MinJitter, &AvgJitter,
                      &TotJitter})
        (*l)->Add(null());
    }
    addInt(*RetransCount, static_cast<int32_t>(m.RetransCount));
    addInt(*LostCount, static_cast<int32_t>(m.LostCount));
    addInt(*Rto, static_cast<int32_t>(m.Rto));
  } else {
    for (auto* l : {&MaxLatency, &MinLatency, &AvgLatency, &TotLatency, &MaxJitter, &MinJitter, &AvgJitter,
                    &TotJitter, &RetransCount, &LostCount, &Rto})
      (*l)->Add(null());
  }

  addText(*Type, m.Type == kTypeCloseEvent ? "CLOSE_EVENT" : "SESSION");
  addInt(*NatFlag, m.NatFlag);
  if (!m.NatDaddr.empty()) {
    addText(*NatIP, m.NatDaddr);
  } else if (!m.NatDaddrv6.empty()) {
    addText(*NatIP, m.NatDaddrv6);
  } else {
    NatIP->Add(null());
  }
  if (fold_.fold) Id->Add(std::make_shared<value::DecimalValue>(foldID(fold_.oid, k)));
  ++count_;
  // Texts with their type and length bytes, the estimator's registers, and
  // about 8 bytes for each of the 21 number cells.
  std::size_t texts = m.CmdLine.size() + k.LocalIP.size() + k.ForeignIP.size() + k.ProcessType.size() +
                      k.AppName.size() + k.HostName.size() + k.PodName.size() + k.ContainerName.size() +
                      k.ForeignPodID.size() + k.ForeignContainerID.size() + m.NatDaddr.size() + m.NatDaddrv6.size() +
                      k.Protocol.size() + k.Direction.size() + 40;
  bytes_ += texts + 16 * 3 + 21 * 8 + hllBytes;
}

std::shared_ptr<pack::TagCountPack> TagData::buildTagCountPack(int64_t pcode, int32_t oid, int64_t time) const {
  auto p = newPack(kTagDataCategory, pcode, oid, time);
  if (fold_.fold) putFoldTags(*p, fold_);
  auto& d = *p->Data;
  d.Put("protocol", Protocol);
  d.Put("process_type", ProcessType);
  d.Put("app_name", AppName);
  d.Put("host_tag", HostName);
  d.Put("pod_name", PodName);
  d.Put("container_name", ContainerName);
  if (hasCmdLine_) d.Put("cmdline", CmdLine);
  d.Put("direction", Direction);
  d.Put("foreign_ip", ForeignIP);
  d.Put("foreign_port", ForeignPort);
  d.Put("local_ip", LocalIP);
  d.Put("local_port", LocalPort);
  d.Put("foreign_pod_id", ForeignPodId);
  d.Put("foreign_container_id", ForeignContainerId);
  d.Put("row_count", RowCount);
  d.Put("send_packet_count", SendCount);
  d.Put("recv_packet_count", RecvCount);
  d.Put("send_packet_size", SendByte);
  d.Put("recv_packet_size", RecvByte);
  d.Put("session_count", SessionCount);
  d.Put("session_count_logbits", SessionCountLogBits);
  d.Put("max_latency", MaxLatency);
  d.Put("min_latency", MinLatency);
  d.Put("avg_latency", AvgLatency);
  d.Put("max_jitter", MaxJitter);
  d.Put("min_jitter", MinJitter);
  d.Put("avg_jitter", AvgJitter);
  d.Put("retransmission_count", RetransCount);
  d.Put("lost_count", LostCount);
  d.Put("tot_latency", TotLatency);
  d.Put("tot_jitter", TotJitter);
  d.Put("retransmission_timeout", Rto);
  d.Put("type", Type);
  d.Put("nat_flag", NatFlag);
  d.Put("nat_ip", NatIP);
  if (fold_.fold) d.Put("@id", Id);
  return p;
}

Status TagData::SendTagData(int64_t pcode, int64_t time) const {
  return queue(count_, [&](int32_t oid) { return buildTagCountPack(pcode, oid, time); });
}

void TagListData::SetFold(int32_t oid, std::string ver, std::string oname) {
  fold_ = FoldSettings{oid, std::move(ver), std::move(oname), true};
}

void TagListData::Add(const TagKey& k, const TagList& l) {
  addText(*ForeignIP, k.IP);
  addText(*ForeignPort, std::to_string(k.Port));
  addText(*ForeignPodId, k.PodID);
  addText(*ForeignContainerId, k.ContainerID);
  addText(*ProcessType, l.ProcessType);
  addText(*AppName, l.AppName);
  addText(*HostName, l.HostName);
  addText(*PodName, l.PodName);
  addText(*ContainerName, l.ContainerName);
  addInt(*LocalInBound, static_cast<int32_t>(l.LocalInBound));
  if (fold_.fold) Id->Add(std::make_shared<value::DecimalValue>(foldListID(fold_.oid, k)));
  ++count_;
  bytes_ += k.IP.size() + k.PodID.size() + k.ContainerID.size() + l.ProcessType.size() + l.AppName.size() +
            l.HostName.size() + l.PodName.size() + l.ContainerName.size() + 10 * 3 + 20;
}

std::shared_ptr<pack::TagCountPack> TagListData::buildTagListPack(int64_t pcode, int32_t oid,
                                                                 int64_t time) const {
  auto p = newPack(kTagListCategory, pcode, oid, time);
  if (fold_.fold) putFoldTags(*p, fold_);
  auto& d = *p->Data;
  d.Put("foreign_ip", ForeignIP);
  d.Put("foreign_port", ForeignPort);
  d.Put("foreign_pod_id", ForeignPodId);
  d.Put("foreign_container_id", ForeignContainerId);
  d.Put("foreign_process_type", ProcessType);
  d.Put("foreign_app_name", AppName);
  d.Put("foreign_host_tag", HostName);
  d.Put("foreign_pod_name", PodName);
  d.Put("foreign_container_name", ContainerName);
  d.Put("local_inbound_check", LocalInBound);
  if (fold_.fold) d.Put("@id", Id);
  return p;
}

Status TagListData::SendTagListData(int64_t pcode, int64_t time) const {
  return queue(count_, [&](int32_t oid) { return buildTagListPack(pcode, oid, time); });
}

}  // namespace morvia::common
