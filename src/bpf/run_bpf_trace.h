// The harvest set-up: rules, probes, snapshots, the scheduler and the kernel
// log relay.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include "lib/logger/logger.h"
#include "util/env.h"

namespace morvia::k8s {
class ResourceMap;
}

namespace morvia::bpf {

// Runs the collector; blocks for the life of the worker (or until stop).
// A probe load failure returns at once, leaving the worker without session data.
void RunBPFTrace(std::shared_ptr<const util::Env> env, int64_t pcode, std::shared_ptr<logger::Logger> logger,
                 std::shared_ptr<const k8s::ResourceMap> resourceMap, std::stop_token stop = {});

}  // namespace morvia::bpf
