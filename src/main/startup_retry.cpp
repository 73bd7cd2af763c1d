#include "main/startup_retry.h"

#include <algorithm>

namespace app {

std::optional<base::Duration> StartupRetryWait(std::uint32_t next,
                                               base::Duration elapsed,
                                               base::Duration limit) {
    if (next < 2 || elapsed >= limit) return std::nullopt;
    constexpr base::Duration kFirst = std::chrono::milliseconds(500);
    constexpr base::Duration kLongest = std::chrono::seconds(16);
    base::Duration wait = kFirst;
    for (std::uint32_t i = 2; i < next && wait < kLongest; ++i)
        wait *= 2;
    // Whole milliseconds, for the log line's sake.
    return std::min(
        {wait, kLongest,
         base::Duration(std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed))});
}

}  // namespace app
