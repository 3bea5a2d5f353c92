// The running kernel's tick rate (CONFIG_HZ): the kernel keeps TCP timeouts
// in ticks, and the probes report milliseconds.
#pragma once

#include <string>

namespace morvia::bpf {

// From the kernel's configuration when it can be read (/proc/config.gz, then
// /boot/config-<release>), else measured from the tick counter in
// /proc/timer_list; 0 when neither works.
unsigned KernelHz(const std::string& release);

// CONFIG_HZ of a kernel configuration text; 0 when absent.
unsigned HzFromConfig(const std::string& config);

// The tick rate counted over 200 ms, rounded to the nearest rate a kernel
// can be built with (100, 250, 300, 1000); 0 when the counter is unreadable.
unsigned MeasuredHz();

}  // namespace morvia::bpf
