// The kernel side as an operator sees it: entries and capacity of every map,
// the probes attached per flavour, and the kernel's own run statistics of
// each program while kernel.bpf_stats_enabled is on.
#pragma once

#include <string_view>

#include "bpf/loader.h"
#include "bpf/objects.h"
#include "lib/metrics/metrics.h"

namespace morvia::bpf {

// Samples the maps and programs of objects at every scrape; reset the
// returned handle before the objects close.
metrics::Collection CollectProbeMetrics(const BpfObjects& objects);

// Programs attached per flavour, and program ends still missing, after an
// attach or a retry; NoAttachments once they are gone.
void PublishAttachments(const LoadedProbes& probes);
void NoAttachments();

// Entries of a map, by a key walk bounded by its capacity.
std::uint64_t CountEntries(const Map& m);

}  // namespace morvia::bpf
