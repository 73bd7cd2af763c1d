/*
 * Keeps three tables behind one mutex: signature turns by digest, peers' announced hashes by
 * sender and deposit, and this node's own announcements by digest. Signed fills the first and
 * TurnOf turns it into a rank; Announce records before it broadcasts, while OnRelayed stores what
 * AnnouncedTxs later lists. The announcement tables evict by insertion order, but turns leave only
 * by age, when Forget is called.
 */
#include "cosign/relay_turns.h"

#include <algorithm>
#include <cctype>

#include "base/log.h"

namespace cosign {

bool IsTxHash(std::string_view text) {
    if (text.size() != 66 || !text.starts_with("0x")) return false;
    return std::all_of(text.begin() + 2, text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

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
    // An unknown digest yields the defaults, rank 0 and leader -1, so a forgotten turn reads like
    // a leader's own.
    if (it == turns_.end()) return {};
    const int n = node_.parties;
    // Adding n keeps the dividend from going negative, since % keeps its sign: with n = 5, self 1
    // and leader 3, (1 - 3 + 5) % 5 gives rank 3.
    return {(node_.self - it->second.leader + n) % n, it->second.leader, it->second.at};
}

void RelayTurns::Announce(const base::Hash32& digest,
                          std::uint64_t srcChainID,
                          std::uint64_t nonce,
                          const std::string& txHash) {
    const Relayed r{digest, srcChainID, nonce, txHash};
    {
        std::lock_guard lock(mu_);
        // Only a new digest joins the queue; a second announcement swaps the record but keeps its
        // place, so each digest is queued once.
        if (own_.insert_or_assign(digest, r).second) ownOrder_.push_back(digest);
        while (ownOrder_.size() > kMaxOwn) {
            own_.erase(ownOrder_.front());
            ownOrder_.pop_front();
        }
    }
    // Sent after mu_ is released, so the broadcast holds up no other caller.
    node_.SendAll(FrameKind::kControl, {}, r);
}

void RelayTurns::OnRelayed(int from, const Relayed& r) {
    std::lock_guard lock(mu_);
    Heard& h = heard_[from];
    if (!IsTxHash(r.TxHash)) {
        const auto now = Clock::now();
        if (now - h.lastDropLine >= std::chrono::minutes(1)) {
            h.lastDropLine = now;
            base::Logf("cosign: party {} announced a transaction hash of another form; dropped",
                       from);
        }
        return;
    }
    // In lower case, as the ledger keys this node's own: one transaction, one key.
    std::string hash = r.TxHash;
    // IsTxHash has let through only ASCII here, so tolower never gets a negative char.
    std::transform(hash.begin(), hash.end(), hash.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    const DepositKey key{r.SrcChainID, r.Nonce};
    if (auto it = h.byDeposit.find(key); it != h.byDeposit.end()) {
        it->second = std::move(hash);  // a replacement at a higher price, or a lie in its quota
        return;
    }
    h.byDeposit.emplace(key, std::move(hash));
    h.order.push_back(key);
    while (h.order.size() > kMaxPerSender) {
        h.byDeposit.erase(h.order.front());
        h.order.pop_front();
    }
}

std::vector<std::string> RelayTurns::AnnouncedTxs(std::uint64_t srcChainID, std::uint64_t nonce) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [from, h] : heard_) {
        if (auto it = h.byDeposit.find({srcChainID, nonce}); it != h.byDeposit.end()) {
            out.push_back(it->second);
        }
    }
    return out;
}

std::optional<Relayed> RelayTurns::RelayedFor(const base::Hash32& digest) {
    std::lock_guard lock(mu_);
    if (auto it = own_.find(digest); it != own_.end()) return it->second;
    return std::nullopt;
}

std::vector<base::Hash32> RelayTurns::Forget(Clock::time_point now) {
    std::lock_guard lock(mu_);
    std::vector<base::Hash32> gone;
    for (auto it = turns_.begin(); it != turns_.end();) {
        // An entry exactly kRemember old stays.
        if (now - it->second.at > kRemember) {
            gone.push_back(it->first);
            it = turns_.erase(it);
        } else {
            ++it;
        }
    }
    return gone;
}

}  // namespace cosign
