/*
 * Turns kernel counters that keep growing into the growth between two reads, which goes to the
 * metrics and to sums for the minute. Poll does this for the per-cause loss map, PollSkipped for
 * the skipped runs of the given programs; LossTally remembers the last reading of both. LogMinute
 * prints the sums and clears them, so it has to be called once a minute for the "last 60s" in its
 * texts to be true.
 */
#include "bpf/losses.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <set>
#include <string>

#include <vector>

#include "bpf/loader.h"
#include "lib/metrics/metrics.h"

namespace morvia::bpf {

// The order is the contract: entry i describes counter i of the kernel map, so moving a row would
// mislabel its losses. Rows may share metric labels, as the first two do; they then add to one
// series but keep separate log lines.
const std::array<LossCause, MV_LOSS_CAUSES>& LossCauses() {
  static const std::array<LossCause, MV_LOSS_CAUSES> causes = {{
      {"SessionInfoLost", "session info map full, sessions lost=%d (last 60s)", "session", "map_full"},
      {"SessionStateLost", "session state map full, sessions lost=%d (last 60s)", "session", "map_full"},
      {"TcpStateLost", "Tcp state map full, sessions without TCP figures=%d (last 60s)", "tcp_figures",
       "map_full"},
      {"CloseStateLost", "close state map full, ended sessions lost=%d (last 60s)", "ended_session", "map_full"},
      {"CloseStateWaiting", "close record of the same key still waiting, ended sessions lost=%d (last 60s)",
       "ended_session", "key_reused"},
      {"UdpStateLost", "udp state map full, datagrams lost=%d (last 60s)", "udp_datagram", "map_full"},
      {"ReturnLost", "return probes that did not run=%d (last 60s)", "probe_return", "lost_return"},
      {"ReturnUnpaired", "calls not paired with their return, pairing map full=%d (last 60s)", "probe_return",
       "map_full"},
  }};
  return causes;
}

std::optional<LossCounts> ReadLossCounts(const Map& lossCount) {
  if (!lossCount.valid() || lossCount.ValueSize() != sizeof(uint64_t)) return std::nullopt;
  // A lookup in a per-CPU map fills one value for each possible CPU, not just those online, so a
  // buffer sized by online CPUs could be overrun.
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return std::nullopt;
  LossCounts out{};
  std::vector<uint64_t> perCpu(static_cast<std::size_t>(cpus));
  // A map with fewer entries than there are causes leaves the remaining counts at 0.
  for (uint32_t i = 0; i < MV_LOSS_CAUSES && i < lossCount.MaxEntries(); ++i) {
    if (!lossCount.LookupBytes(&i, perCpu.data())) return std::nullopt;
    for (uint64_t v : perCpu) out[i] += v;
  }
  return out;
}

uint64_t ReadSkippedRuns(const std::vector<int>& programFds) {
  uint64_t sum = 0;
  for (int fd : programFds) {
    bpf_prog_info info{};
    uint32_t len = sizeof info;
    // A program whose info cannot be read adds nothing to the sum.
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) sum += info.recursion_misses;
  }
  return sum;
}

std::vector<int> SkipCountedPrograms(const BpfObjects& objects) {
  // Holds both names of each pair, the main program under its fentry name or else its fexit name.
  std::set<std::string> covered;
  for (const ProbeGroup& g : AttachGroups())
    for (const ProbeSpec& p : g.probes)
      if (p.spare) covered.insert({p.fentry ? p.fentry : p.fexit, p.spare});
  std::vector<int> fds;
  // A negative descriptor means the program was not loaded, so it has no runs to count.
  for (bpf_program* p : objects.AllPrograms())
    if (bpf_program__fd(p) >= 0 && !covered.count(bpf_program__name(p))) fds.push_back(bpf_program__fd(p));
  return fds;
}

void LossTally::PollSkipped(const std::vector<int>& programFds) {
  const uint64_t now = ReadSkippedRuns(programFds);
  // From 100 to 130 the growth is 30; from 100 down to 20 it is 20, all counted since the restart.
  const uint64_t grew = now >= lastSkipped_ ? now - lastSkipped_ : now;
  lastSkipped_ = now;
  if (grew == 0) return;
  minuteSkipped_ += grew;
  metrics::GetCounter("morvia_dropped_total", {"probe_run", "skipped"}).Inc(grew);
}

void LossTally::Poll(const Map& lossCount) {
  auto now = ReadLossCounts(lossCount);
  // A failed read leaves last_ alone, so the next good read also covers the growth missed here.
  if (!now) return;
  for (std::size_t i = 0; i < now->size(); ++i) {
    const uint64_t grew = (*now)[i] >= last_[i] ? (*now)[i] - last_[i] : (*now)[i];
    last_[i] = (*now)[i];
    if (grew == 0) continue;
    minute_[i] += grew;
    metrics::GetCounter("morvia_dropped_total", {LossCauses()[i].what, LossCauses()[i].cause}).Inc(grew);
  }
}

void LossTally::LogMinute(logger::Logger& log) {
  for (std::size_t i = 0; i < minute_.size(); ++i)
    if (minute_[i] > 0) log.Printf(LossCauses()[i].logId, LossCauses()[i].text, minute_[i]);
  minute_ = {};
  if (minuteSkipped_ > 0)
    log.Printf("ProbeSkipped", "probe runs skipped, the same program busy on the CPU=%d (last 60s)",
               minuteSkipped_);
  minuteSkipped_ = 0;
}

}  // namespace morvia::bpf
