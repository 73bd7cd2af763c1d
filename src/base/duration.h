#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Signed 64-bit nanoseconds, as the configuration stores intervals.
using Duration = std::chrono::nanoseconds;

// Reads "5s", "1.5h", "1h30m", "500ms", "-2s" or a bare "0"; units ns, us (µs, μs), ms, s,
// m, h. The error reads `time: invalid duration "x"` (or unknown unit, missing unit, overflow).
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

// Hours, minutes and seconds with zero leading units left out: "5s", "1m30s", "12h0m0s",
// "1.5s"; below one second "500ms", "1.5µs", "10ns"; zero is "0s".
std::string FormatDuration(Duration d);

}  // namespace base
