/*
 * Sorts signing errors into a few classes, counts them and the blames per party, and builds a
 * snapshot of reachable parties and pooled presignatures. The counters are independent atomics, so
 * relaxed order is enough: no other data is published through them. ReadHealth asks the
 * coordinator for one value after another, so the snapshot may mix slightly different moments.
 */
#include "cosign/health.h"

#include <algorithm>

#include "base/context.h"
#include "cosign/coordinator.h"
#include "cosign/plan.h"

namespace cosign {

std::string_view SignFailureName(SignFailure f) {
    switch (f) {
        case SignFailure::kTooFewCosigners:
            return "too_few_cosigners";
        case SignFailure::kNotSigned:
            return "not_signed";
        case SignFailure::kStopped:
            return "stopped";
        case SignFailure::kOther:
            return "other";
    }
    // Reached only by a value outside the enumerators.
    return "other";
}

SignFailure SignFailureOf(const base::Error& err) {
    if (err.Is(ErrTooFewCosigners)) return SignFailure::kTooFewCosigners;
    if (err.Is(ErrNotSigned)) return SignFailure::kNotSigned;
    if (err.Is(base::ErrCanceled) || err.Is(ErrStopped)) return SignFailure::kStopped;
    return SignFailure::kOther;
}

void HealthCounts::Failed(const base::Error& err) {
    failures_[static_cast<std::size_t>(SignFailureOf(err))].fetch_add(1, std::memory_order_relaxed);
}

void HealthCounts::Blamed(int party) {
    // The sign is tested before the cast, since -1 would become a huge index.
    if (party < 0 || static_cast<std::size_t>(party) >= blamed_.size()) return;
    blamed_[static_cast<std::size_t>(party)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t HealthCounts::Failures(SignFailure f) const {
    return failures_[static_cast<std::size_t>(f)].load(std::memory_order_relaxed);
}

std::uint64_t HealthCounts::BlamesOf(int party) const {
    if (party < 0 || static_cast<std::size_t>(party) >= blamed_.size()) return 0;
    return blamed_[static_cast<std::size_t>(party)].load(std::memory_order_relaxed);
}

std::size_t Health::PeersUp() const {
    // Up includes this node, hence the minus one; the empty case would otherwise wrap around.
    return Up.empty() ? 0 : Up.size() - 1;
}

bool Health::ListenerReached() const {
    // The highest index has no higher peer to look for: of 3 parties, 2 is true at once, while 0
    // needs 1 or 2 up.
    if (Self + 1 >= Parties) return true;
    return std::any_of(Up.begin(), Up.end(), [this](int p) { return p > Self; });
}

Health ReadHealth(Coordinator& coord) {
    Health h;
    h.Self = coord.Self();
    h.Parties = coord.Parties();
    h.Threshold = coord.Threshold();
    h.Up = coord.PartiesUp();
    for (const auto& set : WindowSets(h.Up, h.Threshold)) {
        // Sets without this node are left out of the total.
        if (std::find(set.begin(), set.end(), h.Self) != set.end()) h.Pooled += coord.Pooled(set);
    }
    return h;
}

}  // namespace cosign
