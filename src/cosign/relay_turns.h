#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "cosign/control.h"
#include "cosign/node.h"

// Relay turns and announcements. Who led the session that made each digest's signature, and
// when, so that the leader sends a deposit's transaction first and the k-th node after it
// (counting up mod n) only k grace periods later; and the transactions nodes announced they
// sent, by deposit (what the relay gate takes in place of its own) and by digest (what a late
// node asking for a digest is told). Thread-safe; every table is bounded.
namespace cosign {

// Where this node stands in sending a digest's transaction: Rank 0 when it led the session that
// made the signature (or knows of none), else how many parties after the leader it comes.
struct RelayTurn {
    int Rank = 0;
    int Leader = -1;
    std::chrono::steady_clock::time_point Signed{};
};

class RelayTurns {
public:
    using Clock = std::chrono::steady_clock;
    // How long a signature's turn is remembered.
    static constexpr auto kRemember = std::chrono::minutes(10);

    // node outlives the turns.
    explicit RelayTurns(const Node& node) : node_(node) {}

    // The signature of digest was made in a session that leader led. A later word keeps the
    // first unless replace: a peer's late notice must neither restart the grace nor change who
    // sends, while this node's own session's is the one it knows best.
    void Signed(const base::Hash32& digest, int leader, bool replace);
    RelayTurn TurnOf(const base::Hash32& digest);

    // Tells every peer the transaction this node sent for a deposit (digest: its attestation's).
    void Announce(const base::Hash32& digest,
                  std::uint64_t srcChainID,
                  std::uint64_t nonce,
                  const std::string& txHash);
    // A peer's announcement.
    void OnRelayed(const Relayed& r);
    // The transaction a peer announced for the deposit, if one came.
    std::optional<std::string> AnnouncedTx(std::uint64_t srcChainID, std::uint64_t nonce);
    // The transaction sent for digest that this node knows of, to tell a late node.
    std::optional<Relayed> RelayedFor(const base::Hash32& digest);

    // Drops the turns older than kRemember, and returns their digests.
    std::vector<base::Hash32> Forget(Clock::time_point now);

private:
    struct Turn {
        int leader;
        Clock::time_point at;
    };
    const Node& node_;
    std::mutex mu_;
    std::map<base::Hash32, Turn> turns_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> byDeposit_;
    std::map<base::Hash32, Relayed> byDigest_;
};

}  // namespace cosign
