/*
 * Counts, per digest, the distinct peers that reported deriving it, and hands back the nudge
 * callback when enough have. One mutex guards both the table and the callback.
 */
#include "cosign/early_read.h"

#include "cosign/relay_turns.h"

namespace cosign {

namespace {

// Digests whose sightings are remembered, at most.
constexpr std::size_t kMaxSeen = 4096;

}  // namespace

void EarlyRead::OnPeersAhead(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    peersAhead_ = std::move(fn);
}

std::function<void()> EarlyRead::Saw(int from,
                                     const base::Hash32& digest,
                                     int threshold,
                                     bool unknown) {
    std::lock_guard lock(mu_);
    // A new digest meeting a full table empties it whole, so peers of dropped digests are counted
    // afresh.
    if (seen_.size() >= kMaxSeen && !seen_.contains(digest)) seen_.clear();
    Sighting& s = seen_[digest];
    s.parties.insert(from);
    s.at = Clock::now();
    // With threshold 3 the second distinct peer passes; a repeat from one peer adds nothing to the
    // set.
    if (s.nudged || static_cast<int>(s.parties.size()) < threshold - 1 || !unknown) return {};
    s.nudged = true;
    return peersAhead_;
}

std::set<int> EarlyRead::SeenBy(const base::Hash32& digest) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(digest);
    return it == seen_.end() ? std::set<int>{} : it->second.parties;
}

void EarlyRead::Forget(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::erase_if(seen_, [&](const auto& d) { return now - d.second.at > RelayTurns::kRemember; });
}

}  // namespace cosign
