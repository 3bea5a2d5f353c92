/*
 * Turns merged session rows and endpoint rows into column-wise packs and queues them on the secure
 * session. Add appends one cell per row to each column that will be sent, the build methods pair
 * the columns with their wire names by position, and the Send methods pass through queue, which
 * checks the session before a pack is built. SetFold has to come before the first Add: the id
 * column gets cells just for rows added while folding is on, but whether it is sent is decided
 * when the pack is built.
 */
#include "common/tag_data.h"

#include <zlib.h>

#include <charconv>
#include <functional>
#include <string_view>

#include "lib/io/data_output_x.h"
#include "lib/lang/value/decimal_value.h"
#include "lib/lang/value/value_type.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"

namespace morvia::common {

using result::Error;
using result::Status;

namespace {

// Ports as the decimal text of the number.
void portText(value::ListWriter& l, uint16_t port) {
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, port);
  l.Text(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}
// Microseconds as milliseconds.
void ms(value::ListWriter& l, uint32_t us) { l.Float(static_cast<float>(us) / 1000.0f); }
// Sums of microseconds as milliseconds.
void totalMs(value::ListWriter& l, uint64_t us) { l.Double(static_cast<double>(us) / 1000.0); }

// Narrowing through uint32_t keeps the low 32 bits where uLong is 64 bits wide; a checksum of
// 0xFFFFFFFF comes out as -1, so ids may be negative.
int32_t crc(const io::DataOutputX& out) {
  io::ByteView b = out.Buffer();
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, b.data(), static_cast<uInt>(b.size()));
  return static_cast<int32_t>(static_cast<uint32_t>(c));
}

// The pack of a record's columns, in the order of names; a column whose
// name is null is left out.
template <std::size_t N>
std::shared_ptr<pack::EncodedTagCountPack> encode(const char* category, int64_t pcode, int32_t oid, int64_t time,
                                                  const FoldSettings& fold,
                                                  const std::array<value::ListWriter, N>& columns,
                                                  const std::array<const char*, N>& names) {
  auto p = std::make_shared<pack::EncodedTagCountPack>();
  p->Category = category;
  // Without a time from the caller a pack takes the clock at its own build, so parts that belong
  // together need one nonzero time passed in.
  p->Time = time != 0 ? time : dateutil::Now();
  p->Pcode = pcode;
  p->Oid = oid;
  if (fold.fold) {
    p->Tags->Put("!rectype", std::make_shared<value::DecimalValue>(2));
    p->Tags->PutString("ver", fold.ver);
    p->Tags->PutString("oname", fold.oname);
  }
  // The number of entries is written ahead of the entries, so a first pass counts the named
  // columns; it also adds up a size estimate for the output.
  std::size_t size = 16;
  int64_t present = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (!names[i]) continue;
    size += columns[i].Size() + 32;
    ++present;
  }
  io::DataOutputX out(size);
  out.WriteByte(value::VALUE_MAP).WriteDecimal(present);
  for (std::size_t i = 0; i < N; ++i) {
    if (!names[i]) continue;
    out.WriteText(names[i]);
    columns[i].WriteTo(out);
  }
  p->Data = out.TakeBytes();
  return p;
}

// Queues a report pack once the session knows who it is.
Status queue(int64_t count, const std::function<std::shared_ptr<pack::Pack>(int32_t)>& build) {
  // The checks run before build is called, so rows are not encoded for a session that cannot send
  // them yet.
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

// The id is the checksum of the fields in this order, so a changed order or an added field gives
// the keys other ids. Two different keys can share an id, as with any 32-bit checksum.
int32_t foldID(int32_t oid, const MergeKey& k) {
  // One scratch buffer per thread: a report asks for thousands of ids.
  thread_local io::DataOutputX out;
  // The buffer still holds the previous key of this thread; without the reset its bytes would
  // enter the checksum.
  out.Reset();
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

// Only the endpoint key and the oid count; the names in TagList are left out, so a renamed process
// or pod keeps its row id.
int32_t foldListID(int32_t oid, const TagKey& k) {
  thread_local io::DataOutputX out;
  out.Reset();
  out.WriteInt(oid);
  out.WriteText(k.IP);
  out.WriteInt(k.Port);
  out.WriteText(k.PodID);
  out.WriteText(k.ContainerID);
  return crc(out);
}

// The oid kept here goes into the row ids, while the pack's own Oid is the one queue reads from
// the session at send time.
void TagData::SetFold(int32_t oid, std::string ver, std::string oname) {
  fold_ = FoldSettings{oid, std::move(ver), std::move(oname), true};
}

void TagData::Clear() {
  for (auto& c : columns_) c.Clear();
  count_ = 0;
  hasCmdLine_ = false;
  bytes_ = 0;
}

// Rows are matched across columns by position alone, so each branch below writes one cell per
// column, a null where there is no value. A branch that skipped a column would shift the values of
// later rows onto the wrong row.
void TagData::Add(const MergeKey& k, const MetricsData& m, int mode) {
  auto& c = columns_;
  c[kProtocol].Text(k.Protocol);
  c[kProcessType].Text(k.ProcessType);
  c[kAppName].Text(k.AppName);
  c[kHostName].Text(k.HostName);
  c[kPodName].Text(k.PodName);
  c[kContainerName].Text(k.ContainerName);
  // Always a cell, so the column stays aligned once any row has a command line.
  c[kCmdLine].Text(m.CmdLine);
  // One row with a command line is enough to send the column; with none, buildTagCountPack leaves
  // it out although its empty cells exist.
  if (!m.CmdLine.empty()) hasCmdLine_ = true;
  c[kDirection].Text(k.Direction);
  c[kLocalIP].Text(k.LocalIP);
  portText(c[kLocalPort], k.LocalPort);
  c[kForeignIP].Text(k.ForeignIP);
  portText(c[kForeignPort], k.ForeignPort);
  c[kForeignPodId].Text(k.ForeignPodID);
  c[kForeignContainerId].Text(k.ForeignContainerID);

  c[kRowCount].Int(static_cast<int32_t>(m.RowCount));
  c[kSendCount].Int(static_cast<int32_t>(m.SendCount));
  c[kRecvCount].Int(static_cast<int32_t>(m.RecvCount));
  // Counts that outgrow 32 bits in a busy minute; the decimal encoding is as
  // short as the number needs.
  c[kSendByte].Decimal(static_cast<int64_t>(m.SendByte));
  c[kRecvByte].Decimal(static_cast<int64_t>(m.RecvByte));
  std::size_t hllBytes = 1;
  if (m.Hll) {
    c[kSessionCount].Int(static_cast<int32_t>(m.Hll->Cardinality()));
    m.Hll->WriteBytes(c[kSessionCountLogBits].Blob(m.Hll->ByteSize()));
    hllBytes = m.Hll->ByteSize() + 5;
  } else {
    c[kSessionCount].Int(0);
    c[kSessionCountLogBits].Null();
  }

  if (mode == 1 && k.Protocol == "TCP") {
    if (m.Samples > 0) {
      // A MaxLatency of 1500 microseconds is written as 1.5.
      ms(c[kMaxLatency], m.MaxLatency);
      ms(c[kMinLatency], m.MinLatency);
      ms(c[kAvgLatency], m.AvgLatency);
      totalMs(c[kTotLatency], m.LatencySum);
      ms(c[kMaxJitter], m.MaxJitter);
      ms(c[kMinJitter], m.MinJitter);
      ms(c[kAvgJitter], m.AvgJitter);
      totalMs(c[kTotJitter], m.JitterSum);
    } else {
      // No round-trip sample in the row (a session-end row): no figure, not 0.
      for (Column l : {kMaxLatency, kMinLatency, kAvgLatency, kTotLatency, kMaxJitter, kMinJitter, kAvgJitter,
                       kTotJitter})
        c[l].Null();
    }
    // These three do not depend on round-trip samples, so a TCP row without samples still reports
    // them.
    c[kRetransCount].Int(static_cast<int32_t>(m.RetransCount));
    c[kLostCount].Int(static_cast<int32_t>(m.LostCount));
    c[kRto].Int(static_cast<int32_t>(m.Rto));
  } else {
    // Outside mode 1, or for another protocol, these eleven cells become null, so a reader can
    // tell "not measured" from zero.
    for (Column l : {kMaxLatency, kMinLatency, kAvgLatency, kTotLatency, kMaxJitter, kMinJitter, kAvgJitter,
                     kTotJitter, kRetransCount, kLostCount, kRto})
      c[l].Null();
  }

  c[kType].Text(m.Type == kTypeCloseEvent ? "CLOSE_EVENT" : "SESSION");
  c[kNatFlag].Int(m.NatFlag);
  if (!m.NatDaddr.empty()) {
    c[kNatIP].Text(m.NatDaddr);
  } else if (!m.NatDaddrv6.empty()) {
    c[kNatIP].Text(m.NatDaddrv6);
  } else {
    c[kNatIP].Null();
  }
  if (fold_.fold) c[kId].Decimal(foldID(fold_.oid, k));
  ++count_;
  // Texts with their type and length bytes, the estimator's registers, and
  // about 8 bytes for each of the 21 number cells.
  std::size_t texts = m.CmdLine.size() + k.LocalIP.size() + k.ForeignIP.size() + k.ProcessType.size() +
                      k.AppName.size() + k.HostName.size() + k.PodName.size() + k.ContainerName.size() +
                      k.ForeignPodID.size() + k.ForeignContainerID.size() + m.NatDaddr.size() + m.NatDaddrv6.size() +
                      k.Protocol.size() + k.Direction.size() + 40;
  // An estimate, not a measured size: a row with 100 bytes of text and no estimator counts as 100
  // + 40 + 48 + 168 + 1 = 357.
  bytes_ += texts + 16 * 3 + 21 * 8 + hllBytes;
}

std::shared_ptr<pack::EncodedTagCountPack> TagData::buildTagCountPack(int64_t pcode, int32_t oid,
                                                                      int64_t time) const {
  // The order has to follow the Column enum, not the order of writes in Add: index 8 is kForeignIP
  // and so "foreign_ip", though Add fills the local address first. A name left out would shift the
  // rest, and the last entry would become null and drop its column without an error.
  const std::array<const char*, kColumns> names = {
      "protocol",       "process_type",
      "app_name",       "host_tag",
      "pod_name",       "container_name",
      hasCmdLine_ ? "cmdline" : nullptr,
      "direction",      "foreign_ip",
      "foreign_port",   "local_ip",
      "local_port",     "foreign_pod_id",
      "foreign_container_id",
      "row_count",      "send_packet_count",
      "recv_packet_count", "send_packet_size",
      "recv_packet_size", "session_count",
      "session_count_logbits",
      "max_latency",    "min_latency",
      "avg_latency",    "max_jitter",
      "min_jitter",     "avg_jitter",
      "retransmission_count", "lost_count",
      "tot_latency",    "tot_jitter",
      "retransmission_timeout",
      "type",           "nat_flag",
      "nat_ip",         fold_.fold ? "@id" : nullptr};
  return encode(kTagDataCategory, pcode, oid, time, fold_, columns_, names);
}

// The rows stay in place whether or not the pack was queued, so a caller can try again after an
// error and has to call Clear before the next report.
Status TagData::SendTagData(int64_t pcode, int64_t time) const {
  return queue(count_, [&](int32_t oid) { return buildTagCountPack(pcode, oid, time); });
}

void TagListData::SetFold(int32_t oid, std::string ver, std::string oname) {
  fold_ = FoldSettings{oid, std::move(ver), std::move(oname), true};
}

void TagListData::Clear() {
  for (auto& c : columns_) c.Clear();
  count_ = 0;
  bytes_ = 0;
}

void TagListData::Add(const TagKey& k, const TagList& l) {
  auto& c = columns_;
  c[kForeignIP].Text(k.IP);
  portText(c[kForeignPort], k.Port);
  c[kForeignPodId].Text(k.PodID);
  c[kForeignContainerId].Text(k.ContainerID);
  c[kProcessType].Text(l.ProcessType);
  c[kAppName].Text(l.AppName);
  c[kHostName].Text(l.HostName);
  c[kPodName].Text(l.PodName);
  c[kContainerName].Text(l.ContainerName);
  c[kLocalInBound].Int(static_cast<int32_t>(l.LocalInBound));
  if (fold_.fold) c[kId].Decimal(foldListID(fold_.oid, k));
  ++count_;
  bytes_ += k.IP.size() + k.PodID.size() + k.ContainerID.size() + l.ProcessType.size() + l.AppName.size() +
            l.HostName.size() + l.PodName.size() + l.ContainerName.size() + 10 * 3 + 20;
}

std::shared_ptr<pack::EncodedTagCountPack> TagListData::buildTagListPack(int64_t pcode, int32_t oid,
                                                                        int64_t time) const {
  // Positions follow TagListData::Column, whose enumerators share names with TagData but not wire
  // names: kProcessType goes out as "foreign_process_type" here and as "process_type" there.
  const std::array<const char*, kColumns> names = {
      "foreign_ip",       "foreign_port",      "foreign_pod_id",         "foreign_container_id",
      "foreign_process_type", "foreign_app_name", "foreign_host_tag", "foreign_pod_name",
      "foreign_container_name", "local_inbound_check", fold_.fold ? "@id" : nullptr};
  return encode(kTagListCategory, pcode, oid, time, fold_, columns_, names);
}

Status TagListData::SendTagListData(int64_t pcode, int64_t time) const {
  return queue(count_, [&](int32_t oid) { return buildTagListPack(pcode, oid, time); });
}

}  // namespace morvia::common
