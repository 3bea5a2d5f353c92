// The collector's state and the steps the scheduler runs: everything the
// harvest set-up creates, owned in one place and used by the scheduler
// thread only (the map handles are shared with the set-up under a lock).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bpf/harvest.h"
#include "bpf/merge.h"
#include "bpf/scheduler.h"
#include "bpf/tagging.h"
#include "bpf/trace_sink.h"
#include "lib/logger/logger.h"
#include "util/env.h"
#include "util/netstats/netstats.h"
#include "util/tagutil/resources.h"
#include "util/tagutil/scanner.h"

namespace morvia::bpf {

// The options the collector reads from the option store.
struct CollectorSettings {
  int intervalTime = 60;
  int sessionMerge = 1;
  int natTrace = 1;
  int bpfLogType = 0;
  int bpfLogLevel = 0;
  int tagRuleReset = 0;
  int cmdlineEnabled = 1;
  int cmdlineMaxLen = 256;
  std::string tagRuleConfig;
  std::string portList = "*";
  std::string btfFilePath = "/sys/kernel/btf/vmlinux";
  std::string kernel;
  std::string probeAttach = "auto";
  std::string npmHome;
  bool tcpTrace = true;
  bool udpTrace = true;
  TaggingOptions tagging;

  static CollectorSettings FromEnv(const util::Env& env);
};

class Collector {
 public:
  Collector(CollectorSettings settings, int64_t pcode, std::shared_ptr<logger::Logger> log,
            const tagutil::ResourceLookup* resources, tagutil::Scanner& scanner);

  // The kernel maps the harvest reads; detached before the objects close.
  void AttachMaps(const HarvestMaps& maps);
  void DetachMaps();
  void SetSnapshots(std::unique_ptr<netstats::Netstats> s);
  void SetTraceSink(TraceSink* t);

  // The scheduler's steps.
  void Harvest();
  // Empties the kernel's ended-session maps between harvests.
  void Drain();
  void ReloadSnapshots();
  void Ping();
  void MinuteReport();
  void MinuteLog();
  void MapOverCheck();
  // Checks the tag rule file and installs a changed one; with announce the
  // install is framed by debug messages 111 and 112.
  void RuleFileCheck(int reset, bool announce);
  TickSteps Steps();

  const CollectorSettings& Settings() const { return settings_; }
  SessionMerge& Merge() { return merge_; }
  SessionTagger& Tagger() { return tagger_; }
  Harvester& Harvest_() { return harvester_; }
  const CloseEventTable& CloseTable() const { return closeTable_; }

 private:
  CollectorSettings settings_;
  int64_t pcode_;
  std::shared_ptr<logger::Logger> log_;
  SessionMerge merge_;
  SessionTagger tagger_;
  Harvester harvester_;
  std::unique_ptr<netstats::Netstats> snapshots_;
  std::mutex mapsMu_;
  std::optional<HarvestMaps> maps_;
  CloseEventTable closeTable_;
};

}  // namespace morvia::bpf
