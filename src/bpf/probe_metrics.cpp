/*
 * Turns the state of the probe collection into metrics by two routes. CollectProbeMetrics
 * registers a callback that samples map fill, skipped runs and run times from the kernel when it
 * is invoked, while PublishAttachments and NoAttachments set gauges at the moment they are called.
 * The callback keeps a reference to the collection, so the two have to be torn down in order.
 */
#include "bpf/probe_metrics.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace morvia::bpf {
namespace {

constexpr std::string_view kFlavours[] = {"kprobe", "kretprobe", "fentry", "fexit"};

// A missing or unreadable setting counts as off.
bool bpfStatsEnabled() {
  std::ifstream f("/proc/sys/kernel/bpf_stats_enabled");
  int on = 0;
  return (f >> on) && on == 1;
}

}  // namespace

std::uint64_t CountEntries(const Map& m) {
  // Some map types, such as ring buffers, have no keys to walk.
  if (!m.valid() || m.KeySize() == 0) return 0;
  std::vector<std::uint8_t> cur(m.KeySize()), next(m.KeySize());
  std::uint64_t n = 0;
  // A walk that restarts under concurrent deletes may see keys twice; the
  // capacity bounds it.
  for (bool first = true; n < m.MaxEntries(); first = false) {
    if (!m.NextKeyBytes(first ? nullptr : cur.data(), next.data())) break;
    // The key just found becomes the starting point of the next step, and its old buffer is
    // reused.
    cur.swap(next);
    ++n;
  }
  return n;
}

metrics::Collection CollectProbeMetrics(const BpfObjects& objects) {
  return metrics::Collection([&objects](metrics::Sink& sink) {
    for (const char* name : kMapNames) {
      const Map m = objects.GetMap(name);
      if (!m.valid()) continue;
      sink.Add("morvia_map_entries", {name}, static_cast<double>(CountEntries(m)));
      sink.Add("morvia_map_capacity", {name}, m.MaxEntries());
    }
    // Runs the kernel skipped (the same program busy on the CPU): counted
    // whether or not the statistics are on.
    for (bpf_program* p : objects.AllPrograms()) {
      // Zeroed because the kernel reads this struct as well: counts and pointers left in it would
      // ask for arrays to be copied out.
      bpf_prog_info info{};
      std::uint32_t len = sizeof info;
      if (bpf_program__fd(p) >= 0 && bpf_obj_get_info_by_fd(bpf_program__fd(p), &info, &len) == 0)
        sink.Add("morvia_bpf_program_skipped_total", {bpf_program__name(p)}, static_cast<double>(info.recursion_misses));
    }
    // The run counters below advance only while the statistics are on, so they are left out
    // otherwise.
    if (!bpfStatsEnabled()) return;
    for (const char* name : kProgramNames) {
      bpf_program* p = objects.Program(name);
      const int fd = p ? bpf_program__fd(p) : -1;
      if (fd < 0) continue;
      bpf_prog_info info{};
      std::uint32_t len = sizeof info;
      if (bpf_obj_get_info_by_fd(fd, &info, &len) != 0) continue;
      sink.Add("morvia_bpf_program_runs_total", {name}, static_cast<double>(info.run_cnt));
      sink.Add("morvia_bpf_program_run_seconds_total", {name}, static_cast<double>(info.run_time_ns) / 1e9);
    }
  });
}

void NoAttachments() {
  for (auto f : kFlavours) metrics::GetGauge("morvia_probes_attached", {f}).Set(0);
  metrics::GetGauge("morvia_probes_failed").Set(0);
}

// Counts program ends, not symbols: one symbol can add an entry and a return program.
void PublishAttachments(const LoadedProbes& probes) {
  std::map<std::string_view, int> attached;
  int failed = 0;
  // A program that is absent or has autoload off counts neither as attached nor as failed.
  auto wanted = [&probes](const char* program) {
    bpf_program* p = program && probes.objects ? probes.objects->Program(program) : nullptr;
    return p && bpf_program__autoload(p);
  };
  for (const auto& [symbol, how] : probes.attached) {
    const ProbeSpec* spec = nullptr;
    for (const ProbeGroup& g : AttachGroups())
      for (const ProbeSpec& p : g.probes)
        if (!spec && symbol == p.symbol) spec = &p;
    if (!spec) continue;
    if (how == Attached::kTrampoline) {
      if (spec->fentry) ++attached["fentry"];
      if (spec->fexit) ++attached["fexit"];
      continue;
    }
    bool entryMissing = false, retMissing = false;
    for (const auto& pend : probes.pending) {
      if (pend.spec != spec) continue;
      entryMissing = pend.entry;
      retMissing = pend.ret;
    }
    // With both programs wanted and just the return pending, the symbol adds one to kprobe and one
    // to failed.
    if (wanted(spec->kprobe)) ++(entryMissing ? failed : attached["kprobe"]);
    if (wanted(spec->kretprobe)) ++(retMissing ? failed : attached["kretprobe"]);
  }
  // Indexing creates a zero for a flavour with no programs, so its gauge falls back from an
  // earlier value.
  for (auto f : kFlavours) metrics::GetGauge("morvia_probes_attached", {f}).Set(attached[f]);
  metrics::GetGauge("morvia_probes_failed").Set(failed);
}

}  // namespace morvia::bpf
