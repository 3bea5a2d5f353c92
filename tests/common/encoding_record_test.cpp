// The raw session log and the minute report packs, byte for byte, against the
// bytes recorded from the value-object encoders they replaced. A change of
// the wire bytes shows here first; rerecord (MORVIA_RECORD_ENCODING=1) only
// when the collector is meant to receive different bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/raw_data.h"
#include "common/raw_session_pack.h"
#include "common/report_helpers.h"
#include "common/tag_data.h"
#include "lib/lang/pack/pack_io.h"

namespace morvia::common {
namespace {

// Fixed inputs: the recorded bytes depend on them, so changing one means recording again. kTime
// stamps the report and tag list and is the base of the row times, while kLine goes into the raw
// session packs.
constexpr int64_t kPcode = 73014444091;
constexpr int32_t kOid = -1284410091;
constexpr int64_t kTime = 1765800000123;
constexpr int64_t kLine = 1765800000999;

struct Row {
  RawData raw;
  // Passed on as the third argument of report.Add; the row named noLatencyBlock sets it to 0.
  int mode = 1;  // the report's latency block
};

struct Case {
  // Serves as the trace label and as the stem of the record file, so names have to be unique and
  // fit for a file name.
  const char* name;
  std::vector<Row> rows;
  bool fold = false;
};

// n varies the description deterministically: an odd n gives java, and a multiple of 3 gives the
// spring text. Process("avahi", 3) is therefore java with spring, Process("dns", 4) is c/c++ with
// an empty AddInfoType.
std::shared_ptr<tagutil::ProcessInfo> Process(const std::string& name, int n) {
  auto p = std::make_shared<tagutil::ProcessInfo>();
  p->HostName = "node-a";
  p->ProcessTagName = name;
  p->ProcessType = name;
  p->AppName = name + "-app";
  p->LanguageType = n % 2 ? "java" : "c/c++";
  p->AddInfoType = n % 3 ? "" : "spring";
  p->PodName = "pod-" + std::to_string(n);
  p->ContainerName = "ctr-" + std::to_string(n);
  p->PodID = "0f1e2d3c-" + std::to_string(n);
  p->ContainerID = "c0ffee" + std::to_string(n);
  p->CmdLine = "/usr/bin/" + name + " --serve";
  return p;
}

// Builds one row whose figures all follow from the arguments, so repeated runs give the same
// input. The seed sets counts, samples, estimator values, Pid and Time; changing a formula here
// changes the rows of all cases that have any.
Row Session(uint8_t protocol, uint8_t direction, std::string saddr, std::string daddr, uint16_t sport,
            uint16_t dport, std::shared_ptr<tagutil::ProcessInfo> info, uint32_t seed) {
  Row r;
  RawData& d = r.raw;
  MetricsData& m = d.MData;
  m.Protocol = protocol;
  m.Direction = direction;
  m.Ether = saddr.find(':') == std::string::npos ? 0x8000 : 0x86DD;
  m.SendCount = 10 + seed;
  m.RecvCount = 7 + seed * 3;
  m.SendByte = 1500ull * (seed + 1);
  m.RecvByte = 900ull * (seed + 2);
  m.RowCount = 1 + seed % 4;
  m.Rto = 200 + seed;
  m.Type = kTypeSession;
  if (protocol == 6) {
    m.RetransCount = seed % 3;
    m.LostCount = seed % 2;
    // TCP rows get RowCount samples, UDP rows none. With seed 1, RowCount is 2 and the samples are
    // (1537, 121) and (1548, 122).
    for (uint32_t i = 0; i < m.RowCount; ++i) AddLatencySample(m, 1500 + 37 * seed + i * 11, 120 + seed + i);
  }
  m.Hll = hll::NewHyperLogLogInt(10);
  // Offers between one and five values: seed 3 gives 300 to 303. The factor 100 keeps the values
  // of different seeds apart.
  for (uint32_t i = 0; i <= seed % 5; ++i) m.Hll->OfferLong(seed * 100 + i);
  if (info) m.CmdLine = info->CmdLine;
  // The address strings are moved away here, so the colon test on saddr has to come earlier, and
  // DNatAddr is then copied from the tuple instead of from daddr. Without NAT the two addresses
  // are thus equal.
  d.Tuple = Tuple{sport, dport, std::move(saddr), std::move(daddr), {}};
  d.Tuple.DNatAddr = d.Tuple.Daddr;
  d.Pid = std::to_string(1000 + seed);
  d.PInfo = std::move(info);
  // Any direction other than 1 lands in an outbound category, including the unknown direction 0
  // used below.
  d.Category = protocol == 6 ? (direction == 1 ? kTcpInbound : kTcpOutbound)
                             : (direction == 1 ? kUdpInbound : kUdpOutbound);
  d.Time = kTime - 5000 + seed;
  return r;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Has no raw packs; its record holds just the report and tag list built without a row.
  cases.push_back({"empty", {}});
  cases.push_back({"one_row", {Session(6, 2, "10.0.0.5", "10.0.0.9", 0, 443, Process("curl", 1), 1)}});

  Case many{"many_processes", {}, true};
  for (uint32_t i = 0; i < 24; ++i) {
    auto info = Process(i % 6 == 0 ? "nginx" : "worker" + std::to_string(i % 8), static_cast<int>(i % 8));
    many.rows.push_back(Session(i % 5 == 4 ? 17 : 6, static_cast<uint8_t>(1 + i % 2), "10.0.0." + std::to_string(5 + i % 3),
                                "192.168.1." + std::to_string(i), static_cast<uint16_t>(i % 2 ? 0 : 30000 + i),
                                static_cast<uint16_t>(80 + i % 4), info, i));
  }
  cases.push_back(std::move(many));

  // Absent figures: no process description, no estimator, no round-trip
  // sample, a session-end row, the unknown direction, empty texts.
  Case nulls{"nulls", {}};
  nulls.rows.push_back(Session(6, 2, "10.0.0.5", "10.0.0.9", 0, 443, nullptr, 2));
  nulls.rows.back().raw.MData.Hll.reset();
  Row noSample = Session(6, 1, "10.0.0.5", "10.0.0.7", 8080, 0, Process("", 0), 3);
  // Session has already added four samples for seed 3. The count and both sums are cleared here,
  // while the remaining figures stay as the samples left them.
  noSample.raw.MData.Samples = 0;
  noSample.raw.MData.LatencySum = noSample.raw.MData.JitterSum = 0;
  noSample.raw.MData.Type = kTypeCloseEvent;
  nulls.rows.push_back(std::move(noSample));
  // Two empty addresses compare equal, so this row takes the own-address path and its foreign pod
  // ID becomes 0f1e2d3c-4.
  nulls.rows.push_back(Session(17, 0, "", "", 0, 0, Process("dns", 4), 4));
  Row noLatencyBlock = Session(6, 2, "10.0.0.5", "10.0.0.8", 0, 22, Process("ssh", 5), 5);
  noLatencyBlock.mode = 0;
  nulls.rows.push_back(std::move(noLatencyBlock));
  cases.push_back(std::move(nulls));

  Case longCmd{"long_command_lines", {}};
  for (uint32_t i = 0; i < 3; ++i) {
    auto info = Process("java", 7);
    // The text must be replaced before Session runs, because Session copies it into MData.CmdLine.
    // A fresh description per row keeps the lengths apart (fillers of 4096, 4396 and 4696
    // characters); a shared one would change the earlier rows too.
    info->CmdLine = "/usr/lib/jvm/bin/java " + std::string(4096 + i * 300, static_cast<char>('a' + i)) + " -jar x.jar";
    longCmd.rows.push_back(Session(6, 2, "10.0.0.5", "10.0.0.9", 0, static_cast<uint16_t>(9000 + i), info, 10 + i));
  }
  cases.push_back(std::move(longCmd));

  Case v6{"ipv6", {}, true};
  v6.rows.push_back(Session(6, 2, "2001:db8::5", "2001:db8:0:1::9", 0, 443, Process("envoy", 2), 6));
  // Both ends are the same address, which covers the own-address path with IPv6.
  v6.rows.push_back(Session(6, 1, "::1", "::1", 8443, 0, Process("envoy", 2), 7));
  v6.rows.push_back(Session(17, 2, "fe80::1", "ff02::fb", 5353, 5353, Process("avahi", 3), 8));
  cases.push_back(std::move(v6));

  Case nat{"nat", {}};
  for (uint32_t i = 0; i < 3; ++i) {
    Row r = Session(i == 2 ? 17 : 6, 2, "10.0.0.5", "10.96.0." + std::to_string(10 + i), 0, 53, Process("app", 1), 20 + i);
    r.raw.Tuple.DNatAddr = "10.244.1." + std::to_string(7 + i);
    r.raw.MData.NatFlag = 1;
    r.raw.MData.NatDaddr = r.raw.Tuple.DNatAddr;
    nat.rows.push_back(std::move(r));
  }
  Row natV6 = Session(6, 2, "fd00::5", "fd00:96::a", 0, 80, Process("app", 1), 23);
  natV6.raw.Tuple.DNatAddr = "fd00:244::7";
  natV6.raw.MData.NatFlag = 1;
  // The IPv6 translation goes into its own field; NatDaddr is left untouched in this row.
  natV6.raw.MData.NatDaddrv6 = natV6.raw.Tuple.DNatAddr;
  nat.rows.push_back(std::move(natV6));
  cases.push_back(std::move(nat));
  return cases;
}

// The key the tagging step folds a row under.
MergeKey KeyOf(const RawData& d) {
  // Stands in when a row has no process description, so the key texts come from a
  // default-constructed one instead of a null pointer.
  const tagutil::ProcessInfo none;
  const tagutil::ProcessInfo& p = d.PInfo ? *d.PInfo : none;
  // Compares against Daddr, not the translated address. Encode repeats the same test for the tag
  // list, so a change here belongs there as well.
  const bool self = d.Tuple.Saddr == d.Tuple.Daddr;
  MergeKey k;
  k.LocalIP = d.Tuple.Saddr;
  k.LocalPort = d.Tuple.Sport;
  k.ForeignIP = d.Tuple.DNatAddr;
  k.ForeignPort = d.Tuple.Dport;
  k.Protocol = d.MData.Protocol == 6 ? "TCP" : "UDP";
  k.Direction = DirectionText(d.MData.Direction);
  k.HostName = p.HostName;
  k.ProcessName = p.ProcessTagName;
  k.ProcessType = p.ProcessType;
  k.AppName = p.AppName;
  k.PodName = p.PodName;
  k.ContainerName = p.ContainerName;
  k.ForeignPodID = self ? p.PodID : "";
  k.ForeignContainerID = self ? p.ContainerID : "";
  return k;
}

io::Bytes RawLogBytes(const RawData& d) {
  RawSessionPack p(std::make_shared<RawData>(d), kPcode, kOid, kLine);
  return pack::ToBytesPack(p);
}

// Writes 48 bytes, or 96 digits, to a line and ends the last line even if it is short: 50 bytes
// give lines of 96 and 4 digits. Empty input gives an empty string.
std::string Hex(const io::Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
    if (i % 48 == 47 || i + 1 == b.size()) s += '\n';
  }
  return s;
}

// Every pack of the case in the order the collector would receive them.
std::vector<std::pair<std::string, io::Bytes>> Encode(const Case& c) {
  std::vector<std::pair<std::string, io::Bytes>> out;
  TagData report;
  TagListData list;
  // Folding is configured on both builders before the first row is added.
  if (c.fold) {
    report.SetFold(kOid, "2", "node-a");
    list.SetFold(kOid, "2", "node-a");
  }
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const RawData& d = c.rows[i].raw;
    out.emplace_back("raw " + std::to_string(i), RawLogBytes(d));
    report.Add(KeyOf(d), d.MData, c.rows[i].mode);
    const tagutil::ProcessInfo none;
    const tagutil::ProcessInfo& p = d.PInfo ? *d.PInfo : none;
    const bool self = d.Tuple.Saddr == d.Tuple.Daddr;
    // The last value is true for rows whose local port is 0, as in the outbound rows of
    // many_processes.
    list.Add(TagKey{d.Tuple.Saddr, d.Tuple.Sport, self ? p.PodID : "", self ? p.ContainerID : ""},
             TagList{p.ProcessType, p.AppName, p.HostName, p.PodName, p.ContainerName, d.Tuple.Sport == 0});
  }
  // Both summary packs are built once, after the loop has added all rows, and follow the raw packs
  // in the output.
  out.emplace_back("report", pack::ToBytesPack(*report.buildTagCountPack(kPcode, kOid, kTime)));
  out.emplace_back("tag list", pack::ToBytesPack(*list.buildTagListPack(kPcode, kOid, kTime)));
  return out;
}

std::string Render(const std::vector<std::pair<std::string, io::Bytes>>& packs) {
  std::string s;
  // A header line starts with '#', which is no hex digit, so the comparison can tell it from the
  // bytes.
  for (const auto& [name, bytes] : packs) s += "# " + name + "\n" + Hex(bytes);
  return s;
}

std::string RecordPath(const char* name) {
  return std::string(MORVIA_ENCODING_RECORDS) + "/" + name + ".hex";
}

TEST(EncodingRecord, PacksAreByteIdenticalToTheRecordedOnes) {
  // Presence alone counts: even an empty value or 0 switches to recording, and such a run compares
  // nothing.
  const bool record = std::getenv("MORVIA_RECORD_ENCODING") != nullptr;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string got = Render(Encode(c));
    if (record) {
      std::ofstream(RecordPath(c.name)) << got;
      continue;
    }
    std::ifstream in(RecordPath(c.name));
    // Leaves the whole test, so cases after one with no record are not compared.
    ASSERT_TRUE(in) << "no record " << RecordPath(c.name);
    std::stringstream want;
    want << in.rdbuf();
    if (got == want.str()) continue;
    // Name the first pack and line that differ instead of printing megabytes.
    std::istringstream g(got), w(want.str());
    std::string gl, wl, pack;
    int line = 0;
    // The recorded lines drive the loop; output that runs out early shows as "<end>". The pack
    // name is taken from the recorded side before the lines are compared, so a differing header is
    // reported under its own name.
    while (std::getline(w, wl)) {
      ++line;
      if (!std::getline(g, gl)) gl = "<end>";
      if (wl.rfind("# ", 0) == 0) pack = wl;
      if (gl != wl) {
        ADD_FAILURE() << "first difference in " << pack << ", line " << line << "\nwant " << wl << "\ngot  " << gl;
        break;
      }
    }
    // With no differing line found, the output matches the whole record and then goes on, for
    // example with an extra pack at the end.
    if (!HasFailure()) ADD_FAILURE() << "encoding has more bytes than recorded";
  }
}

}  // namespace
}  // namespace morvia::common
