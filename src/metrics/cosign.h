#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "metrics/readiness.h"

// Threshold mode's co-signing as the metrics see it: one reading, taken at each scrape, /ready
// and /status.
namespace metrics {

struct CosignReading {
    int Parties = 0;            // n
    int Threshold = 0;          // t
    std::size_t PartiesUp = 0;  // this node and the reachable peers
    std::size_t Pooled = 0;     // presignatures ready for the signer sets of the parties up
    // Failed signing calls, one entry for every reason (the label values), in a fixed order.
    std::vector<std::pair<std::string, std::uint64_t>> Failures;
    // Attempts that left each party out, by party index (n entries).
    std::vector<std::uint64_t> Blamed;
};

// The cosign check: at least t of the n parties are up, or fewer have been for no longer
// than grace. shortFor is how long fewer than t have been up (empty when enough are).
CheckResult CheckCosigners(const CosignReading& r,
                           std::optional<base::Duration> shortFor,
                           base::Duration grace);

}  // namespace metrics
