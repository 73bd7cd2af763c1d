#include "cosign/relay_turns.h"

namespace cosign {

namespace {

// Announcements remembered per table, at most.
constexpr std::size_t kMaxAnnounced = 4096;

}  // namespace

void RelayTurns::Signed(const base::Hash32& digest, int leader, bool replace) {
    std::lock_guard lock(mu_);
    const Turn t{leader, Clock::now()};
    if (replace) {
        turns_[digest] = t;
    } else {
        turns_.try_emplace(digest, t);
    }
}

RelayTurn RelayTurns::TurnOf(const base::Hash32& digest) {
    std::lock_guard lock(mu_);
    auto it = turns_.find(digest);
    if (it == turns_.end()) return {};
    const int n = node_.parties;
    return {(node_.self - it->second.leader + n) % n, it->second.leader, it->second.at};
}

void RelayTurns::Announce(const base::Hash32& digest,
                          std::uint64_t srcChainID,
                          std::uint64_t nonce,
                          const std::string& txHash) {
    const Relayed r{digest, srcChainID, nonce, txHash};
    {
        std::lock_guard lock(mu_);
        byDigest_[digest] = r;
    }
    node_.SendAll(FrameKind::kControl, {}, r);
}

void RelayTurns::OnRelayed(const Relayed& r) {
    std::lock_guard lock(mu_);
    byDeposit_[{r.SrcChainID, r.Nonce}] = r.TxHash;
    byDigest_[r.Digest] = r;
}

std::optional<std::string> RelayTurns::AnnouncedTx(std::uint64_t srcChainID, std::uint64_t nonce) {
    std::lock_guard lock(mu_);
    if (auto it = byDeposit_.find({srcChainID, nonce}); it != byDeposit_.end()) return it->second;
    return std::nullopt;
}

std::optional<Relayed> RelayTurns::RelayedFor(const base::Hash32& digest) {
    std::lock_guard lock(mu_);
    if (auto it = byDigest_.find(digest); it != byDigest_.end()) return it->second;
    return std::nullopt;
}

std::vector<base::Hash32> RelayTurns::Forget(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::vector<base::Hash32> gone;
    for (auto it = turns_.begin(); it != turns_.end();) {
        if (now - it->second.at > kRemember) {
            gone.push_back(it->first);
            it = turns_.erase(it);
        } else {
            ++it;
        }
    }
    if (byDeposit_.size() > kMaxAnnounced) byDeposit_.clear();
    if (byDigest_.size() > kMaxAnnounced) byDigest_.clear();
    return gone;
}

}  // namespace cosign
