/*
 * Turns each merged session row into named data and, once a minute, into the report. sessionCheck
 * resolves the addresses and the owning process through getSessionTagInfo, drops host-local rows
 * if asked, then folds the row into the merge tables and TagListMap, and may offer it to the trace
 * sink and the raw queue. sendTagData sends both sets of tables and empties them. BeginPass and
 * EndPass bracket a run of sessionCheck calls, because the process cache and the raw queue
 * deadline belong to one pass.
 */
#include "bpf/tagging.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "bpf/ip_text.h"
#include "common/debug_message.h"
#include "common/tag_data.h"
#include "lib/metrics/metrics.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"
#include "util/procinfo/process.h"

namespace morvia::bpf {

using common::MetricsData;
using common::Tuple;
using result::Error;
using result::Result;
using result::Status;

// The NAT destination has to be checked too: a session to a service address held by this host may
// have been sent to a backend elsewhere, and that one is not host-local.
bool isHostLocal(const Tuple& t, const std::function<bool(std::string_view)>& isLocalIP) {
  if (!isLocalIP(t.Saddr) || !isLocalIP(t.Daddr)) return false;
  return t.DNatAddr.empty() || t.DNatAddr == t.Daddr || isLocalIP(t.DNatAddr);
}

// The merge tables, scanner and logger are kept by reference and the resource lookup by pointer,
// so they must outlive the tagger.
SessionTagger::SessionTagger(TaggingOptions opt, SessionMerge& merge, tagutil::Scanner& scanner,
                             const tagutil::ResourceLookup* resources, logger::Logger& log)
    : opt_(std::move(opt)), merge_(merge), scanner_(scanner), resources_(resources), log_(log) {}

void SessionTagger::BeginPass() {
  if (rawDropped_ != rawDroppedLogged_) {
    log_.Println("RawDataLogSink",
                 fmt::format("raw session log queue full, dropped={}", rawDropped_ - rawDroppedLogged_));
    // rawDropped_ is a running total, so the log shows the difference: 120 dropped with 100
    // already logged reports 20.
    rawDroppedLogged_ = rawDropped_;
  }
  // One absolute deadline for the whole pass, so waits add up against the same budget instead of
  // each row getting its own.
  rawDeadline_ = std::chrono::steady_clock::now() + rawWaitBudget_;
  scans_.clear();
}

void SessionTagger::EndPass() {
  scans_.clear();
  // Cleared here and not in BeginPass, since what was learned between passes is meant for the pass
  // that follows.
  learned_.clear();
}

void SessionTagger::LearnProcess(uint32_t pid) {
  const int32_t id = static_cast<int32_t>(pid);
  if (learned_.count(id)) return;
  auto scan = describe(id, {}, {});
  // A negative Pid marks the placeholder; it is not stored, so a later session of the same process
  // can try again.
  if (scan && (*scan)->Pid >= 0) learned_.emplace(id, std::move(*scan));
}

// Tries the live process, then the learned description, then the kernel's record. When none of
// them helps, the scanner's own placeholder is returned, so callers must still check Pid.
Result<tagutil::Scanner::Record> SessionTagger::describe(int32_t pid, const std::string& localIP,
                                                         const std::string& localPort) {
  auto scan = scanner_.ProcessScan(pid, opt_.hostName, localIP, localPort, opt_.k8s, resources_, log_);
  if (!scan || (*scan)->Pid >= 0) return scan;
  if (auto l = learned_.find(pid); l != learned_.end()) return l->second;
  if (!processRecords_ || pid <= 0) return scan;
  auto rec = processRecords_->Lookup<ProcessRecord>(static_cast<uint32_t>(pid));
  if (!rec || rec->comm[0] == '\0') return scan;
  // strnlen bounds the read in case the name fills its field without a terminating zero.
  std::string comm(rec->comm, ::strnlen(rec->comm, sizeof rec->comm));
  // The recorded length is capped at the buffer size, so the view cannot reach past args.
  const std::size_t len = std::min<std::size_t>(rec->argsLen, sizeof rec->args);
  auto args = procinfo::SplitArgs(std::string_view(rec->args, len));
  // Its container usually outlives it: the cgroup still names the pod.
  const tagutil::K8sUID ids = opt_.k8s && rec->cgroupId ? cgroups_.IdsOf(rec->cgroupId) : tagutil::K8sUID{};
  return scanner_.DescribeGone(pid, comm, args, ids, opt_.hostName, localIP, localPort, opt_.k8s, resources_);
}

Result<TagInfo> SessionTagger::getSessionTagInfo(const ProcessSessionKey& k, const std::string& /*direction*/,
                                                 const std::string& natIPv4, const std::string& natIPv6) {
  TagInfo out;
  out.raw = std::make_shared<common::RawData>();
  Tuple* t = &out.raw->Tuple;
  const FourTupleKey& f = k.fourTuple;
  t->Sport = f.sport;
  t->Dport = f.dport;
  std::string natText;
  // For any other family marker the address texts and natText stay empty, and DNatAddr then copies
  // the empty Daddr.
  if (f.ipv == MV_IPV4_MARKER) {
    t->Saddr = IPv4Text(f.saddr);
    t->Daddr = IPv4Text(f.daddr);
    natText = natIPv4;
  } else if (f.ipv == MV_IPV6_MARKER) {
    t->Saddr = IPv6Text(f.saddrv6);
    t->Daddr = IPv6Text(f.daddrv6);
    natText = natIPv6;
  }
  // The flag is set only when NAT changed the destination. Otherwise DNatAddr repeats Daddr, so
  // later code can use it as the real far end without testing for empty.
  if (!natText.empty() && natText != t->Daddr) {
    t->DNatAddr = natText;
    out.natFlag = 1;
  } else {
    t->DNatAddr = t->Daddr;
  }
  // One description per process and pass: the scanner keeps its records per
  // process id anyway, and asking it costs reads of /proc every time.
  const int32_t pid = static_cast<int32_t>(k.pid);
  auto cached = scans_.find(pid);
  // Errors are cached as well: if a process fails to scan, its other rows in this pass fail
  // without another try.
  if (cached == scans_.end()) cached = scans_.emplace(pid, describe(pid, t->Saddr, std::to_string(t->Sport))).first;
  const auto& info = cached->second;
  if (!info) return info.error();
  out.raw->Pid = std::to_string(k.pid);
  tagutil::Scanner::Record rec = *info;
  if (rec->Pid >= 0) {
    // Application rules that compare the local address and port hold per row.
    const std::string port = std::to_string(t->Sport);
    std::string app = scanner_.AppNameFor(rec->HostName, rec->ProcessType, rec->ProcessTagName, &t->Saddr, &port);
    if (app != rec->AppName) {
      // The cached record is shared with other rows of the process, so a differing application
      // name goes into a private copy. The copy is skipped when the name already matches.
      auto own = std::make_shared<tagutil::ProcessInfo>(*rec);
      own->AppName = std::move(app);
      rec = std::move(own);
    }
  }
  out.raw->PInfo = std::move(rec);
  return out;
}

// Tags one row and passes it on. The row is taken by value because the merge step takes its
// estimator and the raw record then takes what is left.
Status SessionTagger::sessionCheck(const ProcessSessionKey& k, MetricsData row, int natOption) {
  const std::string direction = common::DirectionText(row.Direction);
  auto info = getSessionTagInfo(k, direction, row.NatDaddr, row.NatDaddrv6);
  if (!info) return info.error();
  std::shared_ptr<common::RawData> raw = std::move(info->raw);
  const Tuple& t = raw->Tuple;
  if (opt_.excludeHostLocal && snapshots_ &&
      isHostLocal(t, [this](std::string_view ip) { return snapshots_->IsLocalIP(ip); })) {
    // A host-local row ends here as a success, before it can reach the tables, the trace sink or
    // the raw queue; only this counter shows it. Without snapshots the row is kept.
    excludedHostLocalCount_.fetch_add(1);
    return {};
  }
  row.NatFlag = info->natFlag;
  raw->Time = dateutil::Now();
  // Cardinality is worked out only for session rows with a raw queue set, as no other row is
  // queued.
  if (row.Type == common::kTypeSession && raw_) raw->SessionCount = row.Hll ? row.Hll->Cardinality() : 0;
  if (row.Protocol == MV_PROTO_TCP) {
    mergeTag(t, *raw->PInfo, row, natOption, direction);
    bool inbound = row.Direction == MV_DIRECTION_IN;
    raw->Category = inbound ? common::kTcpInbound : common::kTcpOutbound;
    // Only outbound TCP that leaves its own address is traced, and the target is the address after
    // NAT, so the trace goes to the backend and not to the service address.
    if (!inbound && t.Saddr != t.DNatAddr && trace_) {
      traceroute::TraceData d;
      d.IsK8S = opt_.k8s;
      d.LocalIP = t.Saddr;
      d.ForeignIP = t.DNatAddr;
      d.Ipv = k.fourTuple.ipv;
      d.ForeignPort = t.Dport;
      d.Direction = row.Direction;
      d.Latency = row.AvgLatency;
      d.Jitter = row.AvgJitter;
      d.Rto = row.Rto;
      trace_->PutTraceRequest(d, d);
    }
  } else {
    // Every protocol other than TCP is booked as UDP.
    mergeTagUdp(t, *raw->PInfo, row, natOption, direction);
    raw->Category = row.Direction == MV_DIRECTION_IN ? common::kUdpInbound : common::kUdpOutbound;
  }
  if (row.Type == common::kTypeSession) {
    raw->MData = std::move(row);
    queueRaw(std::move(raw));
  }
  return {};
}

// Takes ownership of the record. If no room appears by the pass's deadline it is dropped and
// counted both here and in the metric.
void SessionTagger::queueRaw(std::shared_ptr<common::RawData> raw) {
  if (!raw_) return;
  // The producer waits for room, but one harvest waits at most its budget.
  if (!raw_->PutUntil(std::move(raw), rawDeadline_)) {
    ++rawDropped_;
    metrics::GetCounter("morvia_dropped_total", {"raw_record", "queue_full"}).Inc();
  }
}

void SessionTagger::mergeTag(const Tuple& t, const tagutil::ProcessInfo& info, MetricsData& row,
                             int natOption, const std::string& direction) {
  tagInto(kCategoryTcp, t, info, row, natOption, direction);
}

void SessionTagger::mergeTagUdp(const Tuple& t, const tagutil::ProcessInfo& info, MetricsData& row,
                                int natOption, const std::string& direction) {
  tagInto(kCategoryUdp, t, info, row, natOption, direction);
}

// Does the shared work for both protocols: it first names the local address and port in the tag
// list, then adds the row's figures under its full tag key.
void SessionTagger::tagInto(int category, const Tuple& t, const tagutil::ProcessInfo& info, MetricsData& row,
                            int natOption, const std::string& direction) {
  std::string_view podID, containerID;
  // When both ends share an address, as over loopback, address and port cannot tell two pods
  // apart, so their ids join the key. Otherwise the ids stay empty.
  if (t.Saddr == t.Daddr) {
    podID = info.PodID;
    containerID = info.ContainerID;
  }
  // A process that could not be described does not displace the entry of one that could.
  const bool known = info.Pid >= 0;
  const int64_t inbound = t.Sport == 0 ? 1 : 0;
  auto record = [&](std::string_view ip) {
    TagListTable& table = TagListMap[category];
    const common::TagKeyView view{ip, t.Sport, podID, containerID};
    // Looking up by view builds no strings on a hit; the owning key is made only for a new entry.
    auto it = table.find(view);
    if (it == table.end()) {
      table.emplace(common::TagKey{std::string(ip), t.Sport, std::string(podID), std::string(containerID)},
                    common::TagList{info.ProcessType, info.AppName, info.HostName, info.PodName,
                                    info.ContainerName, inbound});
    } else if (known) {
      // Among described processes the latest one wins. An undescribed one can create an entry but
      // not change it.
      common::TagList& l = it->second;
      l.ProcessType = info.ProcessType;
      l.AppName = info.AppName;
      l.HostName = info.HostName;
      l.PodName = info.PodName;
      l.ContainerName = info.ContainerName;
      l.LocalInBound = inbound;
    }
  };
  record(t.Saddr);
  // The same port is also listed under the public address, for TCP only.
  if (category == kCategoryTcp && !opt_.publicIP.empty()) record(opt_.publicIP);

  // The key only views the strings of t, info and direction, so they must stay alive and unchanged
  // until MergeTagRow returns.
  common::MergeKeyView key;
  key.LocalIP = t.Saddr;
  key.LocalPort = t.Sport;
  // With natOption 1, sessions to one service address split into a row per backend; with other
  // values they share a row if the rest of the key matches.
  key.ForeignIP = natOption == 1 ? t.DNatAddr : t.Daddr;
  key.ForeignPort = t.Dport;
  key.Protocol = category == kCategoryTcp ? "TCP" : "UDP";
  key.Direction = direction;
  key.HostName = info.HostName;
  key.ProcessName = info.ProcessTagName;
  key.ProcessType = info.ProcessType;
  key.AppName = info.AppName;
  key.PodName = info.PodName;
  key.ContainerName = info.ContainerName;
  key.ForeignPodID = podID;
  key.ForeignContainerID = containerID;
  // The table takes the row's estimator and the process's command line; the
  // raw record sends neither (its session count is taken before).
  merge_.MergeTagRow(category, key, row, info.CmdLine);
}

namespace {

// Adds the rows of tables to the record, sending it and starting it afresh
// whenever it holds about kReportPartBytes; with no rows at all one empty
// record is sent, so the send says why nothing went. The record's buffers
// stay for the next report.
template <class Record, class Tables, class AddRow>
void sendInParts(const Tables& tables, Record& part, AddRow add, const std::function<void(const Record&)>& send) {
  part.Clear();
  bool any = false;
  for (const auto& table : tables)
    for (const auto& [key, row] : table) {
      any = true;
      add(part, key, row);
      // Tested after the row is added, so a part can exceed the limit by up to one row.
      if (part.ApproxBytes() >= common::kReportPartBytes) {
        send(part);
        part.Clear();
      }
    }
  // If the last row itself filled a part, the record is empty and any is true, so no empty part
  // trails the full ones.
  if (part.Count() > 0 || !any) send(part);
  part.Clear();
}

// What one minute report came to, for the operator's metrics.
struct ReportTally {
  int64_t rows = 0, parts = 0;
  std::size_t bytes = 0;
  bool failed = false;

  // Called for parts that were sent, so the totals leave out failed ones.
  void Add(const common::TagData& td) {
    rows += td.Count();
    ++parts;
    bytes += td.ApproxBytes();
  }
  // A minute without rows has nothing to send or miss.
  void Publish() const {
    // One failed part makes the whole report missed: with two of three parts sent, the missed
    // counter rises and the sent counter and gauges stay as they were.
    if (failed) metrics::GetCounter("morvia_reports_missed_total").Inc();
    if (failed || rows == 0) return;
    metrics::GetCounter("morvia_reports_sent_total").Inc();
    metrics::GetGauge("morvia_last_report_rows").Set(static_cast<double>(rows));
    metrics::GetGauge("morvia_last_report_parts").Set(static_cast<double>(parts));
    metrics::GetGauge("morvia_last_report_bytes").Set(static_cast<double>(bytes));
  }
};

}  // namespace

// Sends the metric tables first and the tag list second, clearing each set after its own send.
void SessionTagger::sendTagData(int64_t pcode) {
  const int32_t oid = secure::GetSecurityMaster().OID();
  // One time for every part of this minute's report, so they are known as one.
  const int64_t time = dateutil::Now();
  ReportTally tally;
  if (opt_.tagFoldRecType == 1) {
    report_.SetFold(oid, opt_.foldVer, opt_.hostName);
    tagList_.SetFold(oid, opt_.foldVer, opt_.hostName);
  }
  sendInParts<common::TagData>(
      merge_.tagMergeDataMap, report_,
      [](common::TagData& td, const common::MergeKey& key, const MetricsData& row) { td.Add(key, row, 1); },
      [&](const common::TagData& td) {
        if (Status st = td.SendTagData(pcode, time); !st) {
          (void)common::DebugMessage(115, st.error());
          log_.Println("sendTagData", st.error().message);
          // A failed send of an empty record does not count as a missed report, since no rows were
          // lost.
          tally.failed |= td.Count() > 0;
          return;
        }
        tally.Add(td);
      });
  tally.Publish();
  // Cleared even after a failed send, so a lost minute is not sent again and its figures do not
  // leak into the next one.
  for (auto& table : merge_.tagMergeDataMap) table.clear();

  TagListTable& tcp = TagListMap[kCategoryTcp];
  // The fixed entries are put back each minute because the list is emptied after sending.
  // Assignment overwrites a learned entry with the same key, and among these three sources the
  // later one wins.
  for (const auto& [key, name] : tagMapping_) tcp[key] = common::TagList{name, name, name, name, name, 0};
  if (eniMap_) {
    if (auto eni = eniMap_()) {
      for (const auto& [ip, value] : *eni) {
        // A value of "web" becomes "web[aws][eni]". It is stored under port 0 with no pod or
        // container id.
        std::string tag = fmt::format("{}[aws][eni]", value);
        tcp[common::TagKey{ip, 0, {}, {}}] = common::TagList{tag, tag, tag, {}, {}, 0};
      }
    }
  }
  if (nodeList_) {
    if (auto nodes = nodeList_()) {
      for (const auto& [ip, name] : *nodes) {
        std::string tag = fmt::format("{}[default][node]", name);
        tcp[common::TagKey{ip, 0, {}, {}}] = common::TagList{tag, tag, tag, {}, {}, 0};
      }
    }
  }
  sendInParts<common::TagListData>(
      TagListMap, tagList_,
      [](common::TagListData& tl, const common::TagKey& key, const common::TagList& list) { tl.Add(key, list); },
      [&](const common::TagListData& tl) {
        // A failure here is only logged; the tally was published above and covers the metric rows
        // alone.
        if (Status st = tl.SendTagListData(pcode, time); !st) {
          (void)common::DebugMessage(117, st.error());
          log_.Println("sendTagList", st.error().message);
        }
      });
  for (auto& table : TagListMap) table.clear();
}

}  // namespace morvia::bpf
