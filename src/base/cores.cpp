#include "base/cores.h"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace base {

unsigned UsableCores() {
    // A mask of CPU_SETSIZE covers up to 1024 cores; a larger machine makes the call fail with
    // EINVAL, and a mask sized for it is tried in turn.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const bool ok = sched_getaffinity(0, size, set) == 0;
        const int err = errno;
        const int count = ok ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (ok) return count > 0 ? static_cast<unsigned>(count) : 1u;
        if (err != EINVAL) break;
    }
    const unsigned all = std::thread::hardware_concurrency();
    return all > 0 ? all : 1u;
}

}  // namespace base
