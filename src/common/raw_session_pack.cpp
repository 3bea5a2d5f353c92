#include "common/raw_session_pack.h"

#include <fmt/format.h>

#include <charconv>

#include "common/raw_data.h"
#include "lib/io/read_error.h"
#include "lib/lang/pack/tag_hash.h"

namespace morvia::common {

namespace {

constexpr int64_t kEndpointTags = 2 + 3 + 1 + 2;  // local, foreign, pid, foreign pod and container
constexpr int64_t kProcessTags = 8;

// "%f": six decimals.
void putReal(value::TextMapWriter& w, std::string_view key, double v) {
  char buf[64];
  const auto r = fmt::format_to_n(buf, sizeof buf, "{:f}", v);
  if (r.size <= sizeof buf) {
    w.Put(key, std::string_view(buf, r.size));
  } else {
    w.Put(key, fmt::format("{:f}", v));
  }
}

// Microseconds as "%f" milliseconds. Below 10^12 µs the double us / 1000 is
// close enough to the decimal that its six decimals are the three exact ones
// and "000": written without a float conversion.
void putMillis(value::TextMapWriter& w, std::string_view key, uint64_t us) {
  if (us >= 1'000'000'000'000ULL) return putReal(w, key, static_cast<double>(us) / 1000.0);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, us / 1000);
  const auto frac = static_cast<unsigned>(us % 1000);
  char* p = r.ptr;
  *p++ = '.';
  *p++ = static_cast<char>('0' + frac / 100);
  *p++ = static_cast<char>('0' + frac / 10 % 10);
  *p++ = static_cast<char>('0' + frac % 10);
  for (int i = 0; i < 3; ++i) *p++ = '0';
  w.Put(key, std::string_view(buf, static_cast<size_t>(p - buf)));
}

void writeTags(io::DataOutputX& out, const RawData& d) {
  const Tuple& t = d.Tuple;
  const tagutil::ProcessInfo* info = d.PInfo.get();
  value::TextMapWriter w(out, kEndpointTags + (info ? kProcessTags : 0));
  setSourceInfo(w, t.Saddr, t.Sport, info);
  setDestinationInfo(w, t.Daddr, t.DNatAddr, t.Dport);
  w.Put("pid", d.Pid);
  const bool self = info && t.Saddr == t.Daddr;
  w.Put("foreign_pod_id", self ? std::string_view(info->PodID) : std::string_view());
  w.Put("foreign_container_id", self ? std::string_view(info->ContainerID) : std::string_view());
}

void writeFields(io::DataOutputX& out, const MetricsData& m, int64_t sessions) {
  const bool tcp = m.Protocol == 6;
  // Without a round-trip sample there is no latency figure to give.
  const bool latency = tcp && m.Samples > 0;
  value::TextMapWriter f(out, 7 + (tcp ? 2 : 0) + (latency ? 8 : 0));
  f.PutNumber("row_count.n", m.RowCount);
  f.PutNumber("send_packet_count.n", m.SendCount);
  f.PutNumber("recv_packet_count.n", m.RecvCount);
  f.PutNumber("send_packet_size.n", m.SendByte);
  f.PutNumber("recv_packet_size.n", m.RecvByte);
  f.PutNumber("session_count.n", sessions);
  f.PutNumber("retransmission_timeout.n", m.Rto);
  if (!tcp) return;
  if (latency) {
    putMillis(f, "max_latency.n", m.MaxLatency);
    putMillis(f, "min_latency.n", m.MinLatency);
    putMillis(f, "avg_latency.n", m.AvgLatency);
    putMillis(f, "max_jitter.n", m.MaxJitter);
    putMillis(f, "min_jitter.n", m.MinJitter);
    putMillis(f, "avg_jitter.n", m.AvgJitter);
  }
  f.PutNumber("retransmission_count.n", m.RetransCount);
  f.PutNumber("lost_count.n", m.LostCount);
  if (latency) {
    putMillis(f, "tot_latency.n", m.LatencySum);
    putMillis(f, "tot_jitter.n", m.JitterSum);
  }
}

}  // namespace

void setSourceInfo(value::TextMapWriter& tags, const std::string& ip, uint16_t port,
                   const tagutil::ProcessInfo* info) {
  tags.Put("local_ip", ip);
  tags.PutNumber("local_port", port);
  if (!info) return;
  tags.Put("host_tag", info->HostName);
  tags.Put("process_tag", info->ProcessTagName);
  tags.Put("process_type", info->ProcessType);
  tags.Put("app_name", info->AppName);
  tags.Put("language_type", info->LanguageType);
  tags.Put("addinfo_type", info->AddInfoType);
  tags.Put("pod_name", info->PodName);
  tags.Put("container_name", info->ContainerName);
}

void setDestinationInfo(value::TextMapWriter& tags, const std::string& rawIP, const std::string& ip,
                        uint16_t port) {
  tags.Put("foreign_raw_ip", rawIP);
  tags.Put("foreign_ip", ip);
  tags.PutNumber("foreign_port", port);
}

namespace {

void writeBody(io::DataOutputX& out, const RawData& d, int64_t line) {
  out.WriteByte(0);
  char category[64];
  const std::string_view c = d.Category;
  if (c.size() < sizeof category) {
    category[0] = '#';
    c.copy(category + 1, c.size());
    out.WriteText(std::string_view(category, c.size() + 1));
  } else {
    out.WriteText("#" + std::string(c));
  }
  // The hash covers exactly the tag bytes, so they are written aside first.
  thread_local io::DataOutputX tags;
  tags.Reset();
  writeTags(tags, d);
  out.WriteDecimal(pack::TagSetHash(tags.Buffer()));
  out.WriteBytes(tags.Buffer());
  out.WriteDecimal(line);
  out.WriteText("");  // content
  out.WriteByte(1);   // fields follow
  const MetricsData& m = d.MData;
  writeFields(out, m, d.SessionCount ? *d.SessionCount : m.Hll ? m.Hll->Cardinality() : int64_t{0});
}

}  // namespace

RawSessionPack::RawSessionPack(std::shared_ptr<const RawData> d, int64_t pcode, int32_t oid, int64_t line) {
  Pcode = pcode;
  Oid = oid;
  Time = d->Time;
  // One scratch buffer per thread keeps its room; the record keeps a copy of
  // just its bytes.
  thread_local io::DataOutputX body;
  body.Reset();
  writeBody(body, *d, line);
  const io::ByteView b = body.Buffer();
  body_.assign(reinterpret_cast<const char*>(b.data()), b.size());
}

void RawSessionPack::Read(io::DataInputX&) { throw io::ReadError("a raw session record is not read back"); }

void RawSessionPack::Write(io::DataOutputX& out) {
  WriteHeader(out);
  out.WriteBytes(io::ByteView(reinterpret_cast<const uint8_t*>(body_.data()), body_.size()));
}

}  // namespace morvia::common
