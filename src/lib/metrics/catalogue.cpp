/*
 * Holds the metric definitions in one compile-time array and serves them three ways: whole, by
 * name, and as a Markdown table. Names, label lists and help texts are views of string literals,
 * and the histogram bounds are a span over a constant array, so nothing handed out is freed while
 * the process runs. The lookup and the table both walk the array in its written order. The table
 * also splits the comma-separated label string into names and turns the type into a word. Nothing
 * here changes after compilation, so concurrent readers need no lock.
 */
#include "lib/metrics/catalogue.h"

#include <array>

namespace morvia::metrics {
namespace {

using T = Type;

// Seconds: a harvest of full maps and a minute report of many rows run for
// seconds; a second tick is due every second.
constexpr std::array kDurationBuckets{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                      0.5,   1.0,   2.5,  5.0,   10.0, 30.0};

// The array's length is deduced from the entries, so adding a metric needs no count to be updated;
// deduction needs every element to have the same type, which is why each entry spells out
// Definition. The order inside a label string matters: callers pass label values by position, so
// turning "what,cause" into "cause,what" would swap the meaning of their values without a compile
// error. Histograms name their bounds as a fifth value, while counters and gauges leave the span
// empty. Histogram keeps its bounds as a span as well, so they need storage that outlives it, as
// this constant array has.
constexpr std::array kMetrics{
    // What the worker is.
    Definition{"morvia_build_info", T::Gauge, "version,commit,kernel,mode",
               "Always 1: the agent's version and commit, the running kernel's release and the run mode "
               "(\"ebpf\", \"unsupported\", \"unknown\"; empty before the mode check)."},
    Definition{"morvia_worker_cpu_seconds_total", T::Counter, "",
               "CPU time (user and system) the worker used."},
    Definition{"morvia_worker_resident_memory_bytes", T::Gauge, "", "The worker's resident memory."},
    Definition{"morvia_worker_heap_bytes", T::Gauge, "state",
               "The worker's heap by state: in_use (held by the agent), free (free pages the allocator keeps "
               "for reuse) and cached (freed objects kept in the allocator's caches)."},
    Definition{"morvia_scheduler_last_tick_timestamp_seconds", T::Gauge, "",
               "When the once-a-second scheduler last finished a tick (seconds since the epoch); 0 before its "
               "first tick."},
    // Kernel side.
    Definition{"morvia_probes_attached", T::Gauge, "flavour",
               "Probe programs attached to their kernel functions, by attachment flavour (kprobe, kretprobe, "
               "fentry, fexit, ...)."},
    Definition{"morvia_probes_failed", T::Gauge, "",
               "Probe programs that should have been attached but were not (symbol missing, attachment "
               "refused)."},
    Definition{"morvia_map_entries", T::Gauge, "map", "Entries in the kernel map when scraped."},
    Definition{"morvia_map_capacity", T::Gauge, "map", "Most entries the kernel map holds."},
    Definition{"morvia_map_full_total", T::Counter, "map",
               "Checks (every 10 s) that found the kernel had failed to insert into the map since the "
               "previous check: sessions not recorded."},
    Definition{"morvia_map_full_drains_total", T::Counter, "map",
               "Drains of the ended-session or UDP flow map that found it at its capacity: entries may have "
               "been lost before the drain."},
    Definition{"morvia_bpf_program_runs_total", T::Counter, "program",
               "Runs of the probe program, from the kernel's BPF statistics (only while "
               "kernel.bpf_stats_enabled is 1)."},
    Definition{"morvia_bpf_program_run_seconds_total", T::Counter, "program",
               "Time spent in the probe program, from the kernel's BPF statistics (only while "
               "kernel.bpf_stats_enabled is 1)."},
    Definition{"morvia_bpf_program_skipped_total", T::Counter, "program",
               "Runs of the probe program the kernel skipped because the same program was already running on "
               "that CPU (a preemptible kernel allows it for fentry/fexit programs)."},
    // Losses.
    Definition{"morvia_dropped_total", T::Counter, "what,cause",
               "Records lost, by what was lost (session, tcp_figures, ended_session, udp_datagram, "
               "probe_return, probe_run, raw_record, debug_message, pack, trace_packet) and why (map_full, "
               "key_reused, queue_full, queue_bytes, oversize_pack, lost_return, skipped, host_local); the kernel's "
               "losses are counted there exactly and read every second."},
    // Harvest and minute report.
    Definition{"morvia_harvest_duration_seconds", T::Histogram, "",
               "Time one interval harvest took (map reads, merge, tagging).", kDurationBuckets},
    Definition{"morvia_report_duration_seconds", T::Histogram, "",
               "Time one minute report took to build and queue.", kDurationBuckets},
    Definition{"morvia_last_report_rows", T::Gauge, "", "Rows in the last minute report."},
    Definition{"morvia_last_report_parts", T::Gauge, "", "Packs the last minute report was sent in."},
    Definition{"morvia_last_report_bytes", T::Gauge, "", "Size of the rows of the last minute report (about their encoded size)."},
    Definition{"morvia_reports_sent_total", T::Counter, "", "Minute reports queued for the collector."},
    Definition{"morvia_reports_missed_total", T::Counter, "",
               "Minute reports with rows that could not be queued for the collector (no collector "
               "identity, a full send queue)."},
    // Collector session.
    Definition{"morvia_collector_connected", T::Gauge, "",
               "1 while a collector session is established (connected and keys exchanged), else 0."},
    Definition{"morvia_collector_connects_total", T::Counter, "", "Collector sessions established."},
    Definition{"morvia_collector_connect_failures_total", T::Counter, "",
               "Connection attempts to a collector that failed before the key exchange."},
    Definition{"morvia_collector_key_exchange_failures_total", T::Counter, "",
               "Connections whose key exchange failed (often a wrong access key)."},
    Definition{"morvia_collector_sent_bytes_total", T::Counter, "",
               "Bytes written to collector connections."},
    // Tag rules.
    Definition{"morvia_tag_rules_info", T::Gauge, "digest",
               "Always 1: the digest of the tag rule set in force (empty when none is loaded)."},
    Definition{"morvia_tag_rule_loads_total", T::Counter, "", "Tag rule sets installed."},
    Definition{"morvia_tag_rule_failures_total", T::Counter, "",
               "Tag rule files or received rule sets that could not be read, parsed or applied in full."},
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when Type grows.
std::string_view typeName(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  // Reached only by a value outside the three enumerators, which would leave the type cell of the
  // table blank.
  return "";
}

}  // namespace

// Cuts the label string at its commas without copying text: the views point into the string behind
// labels, not into this Definition. Names are not trimmed, so a space after a comma would become
// part of the next name. An empty label string skips the loop and gives an empty vector.
std::vector<std::string_view> Definition::LabelNames() const {
  std::vector<std::string_view> out;
  std::string_view rest = labels;
  while (!rest.empty()) {
    // For "what,cause" the first pass finds the comma at 4, keeps "what" and drops 5 characters;
    // the second pass finds no comma, and substr with npos takes all of "cause".
    const auto comma = rest.find(',');
    out.push_back(rest.substr(0, comma));
    // Without this exit the last name would repeat forever: npos + 1 wraps to 0, so remove_prefix
    // would drop nothing and rest would never become empty.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::span<const Definition> Catalogue() { return kMetrics; }

// A linear scan that compares whole, case-sensitive names; if two entries shared a name, the
// earlier one would win. The pointer leads into the constant array, so callers may keep it, and an
// unknown name gives null, which they must check before use.
const Definition* FindDefinition(std::string_view name) {
  for (const auto& d : kMetrics)
    if (d.name == name) return &d;
  return nullptr;
}

std::string CatalogueMarkdown() {
  std::string out = "| Metric | Type | Labels | Meaning |\n|---|---|---|---|\n";
  for (const auto& d : kMetrics) {
    std::string labels;
    // The separator depends on whether a name has been added yet: "map" becomes `map`, and
    // "what,cause" becomes `what`, `cause`. A metric without labels keeps an empty cell, so each
    // row still has four columns.
    for (auto l : d.LabelNames()) labels += (labels.empty() ? "`" : ", `") + std::string(l) + "`";
    // Help text goes in unescaped, so a vertical bar or a line break in a help string would break
    // its table row.
    out += "| `" + std::string(d.name) + "` | " + std::string(typeName(d.type)) + " | " + labels + " | " +
           std::string(d.help) + " |\n";
  }
  return out;
}

}  // namespace morvia::metrics
