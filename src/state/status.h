#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

// What a state directory says of the service, read without the service's lock, keys or
// network, for an operator's look while it runs or after it stopped.
namespace state {

struct StatusReport {
    std::optional<std::uint64_t> Position;  // none before the first poll was saved
    std::optional<std::int64_t> PositionSavedAtMs;
    std::uint64_t Pending = 0;  // deposits the destination has not taken
    std::optional<std::int64_t> OldestPendingSeenAtMs;
    std::uint64_t Sent = 0;  // deposits sent, not yet mined
    std::optional<std::string> BackingTotal;
    std::optional<std::int64_t> BackingAcceptedAtMs;
};

// Reads state.db of dir read-only. ErrLost-like failures are plain errors here: nothing is
// written, the marker included. Times are Unix milliseconds.
[[nodiscard]] base::Result<StatusReport> ReadStatus(const std::string& dir);

}  // namespace state
