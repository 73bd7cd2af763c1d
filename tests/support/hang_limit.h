#pragma once

#include <chrono>

namespace support {

// How long a test waits for an event it expects (a log line, an exit, a request) before it
// calls the wait hung. Far beyond what the slowest build (a sanitizer on a loaded two-core
// machine) takes, it only matters when a test fails: a test never guesses how fast it runs.
inline constexpr std::chrono::milliseconds kHangLimit = std::chrono::minutes(5);

}  // namespace support
