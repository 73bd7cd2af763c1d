#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/bytes.h"

// The early-read nudge. Every node tells the others (DigestDerived) when its watcher derives a
// deposit; this notes who did, for the leader choosing the members that are ready
// (Coordinator's readySigners), and once t−1 peers said so for a digest this node does not know,
// has the node's loop read its source now rather than at its next tick (which the watcher
// allows once per poll interval, so a peer can at most double this node's poll rate).
// Thread-safe; the table is bounded.
namespace cosign {

class EarlyRead {
public:
    using Clock = std::chrono::steady_clock;

    // Called (on a link thread; it must be quick) at most once per digest.
    void OnPeersAhead(std::function<void()> fn);
    // Notes that party from derived digest. Returns the nudge to call, outside every lock, when
    // this makes threshold−1 parties and the digest is unknown to this node; else nothing.
    std::function<void()> Saw(int from, const base::Hash32& digest, int threshold, bool unknown);
    // The peers that told this node they derived the digest.
    std::set<int> SeenBy(const base::Hash32& digest);
    // Drops what is older than a signature is remembered.
    void Forget(Clock::time_point now);

private:
    struct Sighting {
        std::set<int> parties;
        bool nudged = false;
        Clock::time_point at;
    };
    std::mutex mu_;
    std::map<base::Hash32, Sighting> seen_;
    std::function<void()> peersAhead_;
};

}  // namespace cosign
