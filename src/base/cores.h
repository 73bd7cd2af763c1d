#pragma once

namespace base {

// The cores this process may run on: the count of its CPU affinity mask (what taskset or a
// cgroup's cpuset leaves it), at least 1. std::thread::hardware_concurrency() counts every
// online core of the machine instead, so a pinned process would oversubscribe its own cores.
// Read afresh on each call: the mask may change while the process runs.
unsigned UsableCores();

}  // namespace base
