#pragma once

#include <optional>

#include "metrics/registry.h"

namespace metrics {

// What the kernel reports of this process (Linux /proc); a figure that cannot be read is
// absent.
struct ProcessStats {
    std::optional<double> ResidentBytes;
    std::optional<double> OpenFDs;
    std::optional<double> CPUSeconds;        // user and system
    std::optional<double> StartTimeSeconds;  // Unix time
};
ProcessStats ReadProcessStats();

// Registers process_resident_memory_bytes, process_open_fds, process_cpu_seconds_total and
// process_start_time_seconds, and the same under the older names with plyth_ before them
// (deprecated), read at each scrape
// (NaN when unreadable). Each scrape reads /proc/self/statm, getrusage and /proc/self/fd, none
// of which walks the process's threads; the start time is read once, here.
void RegisterProcessMetrics(Registry& registry);

}  // namespace metrics
