#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"

// Start-up's answer to a service that is not up yet: ask again for a while, then give up.
namespace app {

// The wait before attempt number `next` (2, 3, ...): 500 ms doubling up to 16 s, cut to what
// is left of limit since the first attempt; none once limit has passed.
std::optional<base::Duration> StartupRetryWait(std::uint32_t next,
                                               base::Duration elapsed,
                                               base::Duration limit);

// Calls attempt until it succeeds, fails with an error that is not `passing`, or limit has
// passed since the first call; one line per failed attempt that is followed by another.
// Sleeps in between: start-up has no context to cancel yet, a stop signal ends the process.
template <typename T>
base::Result<T> RetryAtStartup(std::string_view what,
                               base::Duration limit,
                               const base::Error& passing,
                               const std::function<base::Result<T>()>& attempt) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t n = 1;; ++n) {
        base::Result<T> got = attempt();
        if (got || !got.error().Is(passing)) return got;
        auto wait = StartupRetryWait(n + 1, std::chrono::steady_clock::now() - start, limit);
        if (!wait) {
            return base::FailWrapf(
                std::move(got.error()), "gave up after {} attempt{} in {}", n, n == 1 ? "" : "s",
                base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)));
        }
        base::Logf("{}: attempt {} failed, asking again in {}: {}", what, n,
                   base::FormatDuration(*wait), got.error());
        std::this_thread::sleep_for(*wait);
    }
}

}  // namespace app
