/*
 * Ties merging, tagging and harvesting into one object and hands its work to a scheduler as
 * callbacks. A harvest merges kernel map contents into rows and has them tagged; the minute report
 * sends the tagger's data. The close table links one harvest to the next, and drains in between
 * update it. Steps that read kernel maps hold the mutex that also guards attaching and detaching.
 */
#include "bpf/collector.h"

#include <unistd.h>

#include "common/debug_message.h"
#include "common/meter.h"
#include "common/tag_mapping.h"
#include "lib/lang/pack/sm_ping_pack.h"
#include "lib/metrics/metrics.h"
#include "lib/net/secure/constants.h"
#include "lib/net/secure/net.h"
#include "lib/net/secure/security_master.h"
#include "lib/util/dateutil/server_time.h"
#include "lib/util/memory/memory.h"
#include "util/tagutil/tag_rules.h"

namespace morvia::bpf {

// Overwrites the defaults declared in the struct, so a fallback for an unset option has to come
// from env. The keys mix spellings (session_merge, natTrace).
CollectorSettings CollectorSettings::FromEnv(const util::Env& env) {
  CollectorSettings s;
  s.intervalTime = env.GetIntOption("intervalTime");
  s.sessionMerge = env.GetIntOption("session_merge");
  s.natTrace = env.GetIntOption("natTrace");
  s.bpfLogType = env.GetIntOption("bpf_logtype");
  s.bpfLogLevel = env.GetIntOption("bpf_loglevel");
  s.tagRuleReset = env.GetIntOption("tagRuleReset");
  s.cmdlineEnabled = env.GetIntOption("cmdlineEnabled");
  s.cmdlineMaxLen = env.GetIntOption("cmdlineMaxLen");
  s.tagRuleConfig = env.GetStringOption("tagRuleConfig");
  s.portList = env.GetStringOption("portList");
  s.btfFilePath = env.GetStringOption("btfFilePath");
  s.kernel = env.GetStringOption("kernel");
  s.probeAttach = env.GetStringOption("probeAttach");
  s.npmHome = env.GetNpmHome();
  s.tcpTrace = env.GetBoolOption("tcpTrace");
  s.udpTrace = env.GetBoolOption("udpTrace");
  s.tagging.excludeHostLocal = env.GetBoolOption("excludeHostLocal");
  s.tagging.tagFoldRecType = env.GetIntOption("tagFoldRecType");
  s.tagging.foldVer = env.GetStringOption("foldVer");
  s.tagging.hostName = env.GetHostName();
  s.tagging.publicIP = env.GetPublicIP();
  s.tagging.k8s = env.GetIsK8S();
  return s;
}

// Relies on the declaration order in the class: tagger_ is built from settings_, merge_ and log_,
// and harvester_ from tagger_. The parameters are moved from by then, so the members are read
// instead; log must not be null.
Collector::Collector(CollectorSettings settings, int64_t pcode, std::shared_ptr<logger::Logger> log,
                     const tagutil::ResourceLookup* resources, tagutil::Scanner& scanner)
    : settings_(std::move(settings)),
      pcode_(pcode),
      log_(std::move(log)),
      tagger_(settings_.tagging, merge_, scanner, resources, *log_),
      harvester_(merge_, tagger_, *log_) {
  tagger_.SetRawQueue(&common::RawDataLogSinkChan());
}

void Collector::AttachMaps(const HarvestMaps& maps) {
  std::lock_guard g(mapsMu_);
  maps_ = maps;
}

// Waits for a running harvest, drain or overflow check, which hold the mutex throughout. After the
// return none of them uses the old handles, so the kernel objects can be closed.
void Collector::DetachMaps() {
  std::lock_guard g(mapsMu_);
  maps_.reset();
}

// The tagger gets a bare pointer, renewed here because the assignment frees the previous
// snapshots. No lock is taken, so no tagging may run meanwhile.
void Collector::SetSnapshots(std::unique_ptr<netstats::Netstats> s) {
  snapshots_ = std::move(s);
  tagger_.SetSnapshots(snapshots_.get());
}

void Collector::SetTraceSink(TraceSink* t) {
  tagger_.SetTraceSink(t);
  harvester_.SetTraceSink(t);
}

namespace {

// Observes the seconds from its making to its end.
class Timed {
 public:
  explicit Timed(metrics::Histogram& h) : h_(h), start_(std::chrono::steady_clock::now()) {}
  ~Timed() { h_.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count()); }

 private:
  metrics::Histogram& h_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

void Collector::Harvest() {
  // Started before the lock, so the recorded time includes any wait for the mutex.
  Timed timed(metrics::GetHistogram("morvia_harvest_duration_seconds"));
  std::lock_guard g(mapsMu_);
  // Without maps the harvest still ends the interval: session-end rows and tagging.
  HarvestMaps none{};
  // The table passed in holds the previous interval's ended sessions, the returned one this
  // interval's. A session closed in harvest 5 gets its zeroed end row in harvest 6, unless its key
  // shows up again first.
  closeTable_ = harvester_.intervalProcess(pcode_, maps_ ? *maps_ : none, settings_.sessionMerge,
                                           settings_.natTrace, std::move(closeTable_));
}

void Collector::Drain() {
  std::lock_guard g(mapsMu_);
  // Goes by reference: a key that closes again is erased, so its older close yields no end row.
  if (maps_) harvester_.drainEnded(*maps_, settings_.sessionMerge, closeTable_);
}

void Collector::ReloadSnapshots() {
  if (!snapshots_) return;
  // An unreadable socket table skips this rebuild; the last snapshot serves.
  if (auto st = snapshots_->Reload(); !st) log_->Println("netstats", "snapshot kept:", st.error().message);
}

void Collector::Ping() {
  auto& sm = secure::GetSecurityMaster();
  auto p = std::make_shared<pack::SMPingPack>();
  p->Pcode = sm.PCODE();
  p->Oid = sm.OID();
  p->Time = dateutil::Now();
  p->IP = sm.IP();
  long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, which is sent as 1.
  p->Core = static_cast<int16_t>(cpus > 0 ? cpus : 1);
  secure::Send(secure::NET_SECURE_HIDE, p, true);
}

void Collector::MinuteReport() {
  {
    // The inner block ends the timing before memory is released, so the histogram covers the
    // report alone.
    Timed timed(metrics::GetHistogram("morvia_report_duration_seconds"));
    tagger_.sendTagData(pcode_);
  }
  // The minute's harvests and its report free as much as they allocate: give
  // it back once a minute, so what the process holds does not keep a past
  // high-water mark. (Once a harvest, the next harvest touched every page
  // afresh: the page faults cost more than the harvest's own work.)
  memory::ReleaseFreeMemory();
  // The report's packs are freed as the sender writes them out.
  memory::AskRelease();
}

void Collector::MinuteLog() {
  if (uint64_t full = harvester_.TakeFullDrains(); full > 0)
    log_->Printf("drainEnded", "ended-session map full at %d drains (last 60s), sessions may be lost", full);
  harvester_.Losses().LogMinute(*log_);
  if (!settings_.tagging.excludeHostLocal) return;
  // Read and zeroed in one step, so later drops count for the next minute: 40 and then 5 are
  // logged separately, while the metric reaches 45.
  uint64_t n = tagger_.ExcludedHostLocalCount().exchange(0);
  metrics::GetCounter("morvia_dropped_total", {"session", "host_local"}).Inc(n);
  log_->Printf("excludeHostLocal", "dropped=%d (last 60s)", n);
}

void Collector::MapOverCheck() {
  std::lock_guard g(mapsMu_);
  if (maps_) harvester_.mapOverCheck(*maps_);
}

// A failed check is logged and counted, and leaves the loaded rules alone; an empty result means
// there is nothing to load.
void Collector::RuleFileCheck(int reset, bool announce) {
  auto checked = tagutil::TagRuleFileCheck(settings_.tagRuleConfig, reset);
  if (!checked) {
    log_->Println("tagRuleFileCheck", checked.error().message);
    metrics::GetCounter("morvia_tag_rule_failures_total").Inc();
    return;
  }
  if (!*checked) return;
  if (announce) (void)common::DebugMessage(111);
  tagutil::LoadOptions opts;
  opts.cmdline = tagutil::CmdlineOptions{settings_.cmdlineEnabled, settings_.cmdlineMaxLen};
  opts.untag = [this](const std::map<std::string, std::map<std::string, std::string>>& untag) {
    tagger_.SetTagMapping(common::BuildTagMappingTable(untag));
  };
  tagutil::TagRuleLoad(**checked, opts, *log_);
  if (announce) (void)common::DebugMessage(112);
}

// The callbacks hold a bare this, so the collector must outlive the returned steps.
TickSteps Collector::Steps() {
  TickSteps s;
  s.harvest = [this] { Harvest(); };
  s.drain = [this] { Drain(); };
  s.reloadSnapshots = [this] { ReloadSnapshots(); };
  s.identified = [] {
    auto& sm = secure::GetSecurityMaster();
    return sm.PCODE() != 0 && sm.OID() != 0;
  };
  s.ping = [this] { Ping(); };
  s.minuteReport = [this] { MinuteReport(); };
  s.tagRuleSync = [] { tagutil::TagRuleSync(); };
  s.minuteLog = [this] { MinuteLog(); };
  s.meter = [] { (void)common::SendMeterPack(); };
  s.ruleFileCheck = [this] { RuleFileCheck(0, true); };
  s.mapOverCheck = [this] { MapOverCheck(); };
  return s;
}

}  // namespace morvia::bpf
