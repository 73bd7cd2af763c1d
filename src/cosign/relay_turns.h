#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "cosign/control.h"
#include "cosign/node.h"

// Relay turns and announcements. Who led the session that made each digest's signature, and
// when, so that the leader sends a deposit's transaction first and the k-th node after it
// (counting up mod n) only k grace periods later; and the transactions nodes announced they
// sent: the peers' by sender and deposit (hints the relay gate reads from the destination before
// it takes one in place of its own), and this node's own by digest (what a late node asking for
// a digest is told). Thread-safe; every table is bounded, the peers' per sender.
namespace cosign {

// Whether text is a transaction hash as a node writes one: "0x" and 64 hex digits.
bool IsTxHash(std::string_view text);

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

    // Announcements kept per sending peer at most; past it that peer's oldest goes, so that a
    // peer that floods them drops only its own.
    static constexpr std::size_t kMaxPerSender = 1024;
    // This node's own announcements kept, to tell late nodes.
    static constexpr std::size_t kMaxOwn = 4096;

    // Tells every peer the transaction this node sent for a deposit (digest: its attestation's).
    void Announce(const base::Hash32& digest,
                  std::uint64_t srcChainID,
                  std::uint64_t nonce,
                  const std::string& txHash);
    // Party from's announcement: a hint of where to look, which decides nothing by itself. One
    // whose hash is not "0x" and 64 hex digits is dropped (with a line naming the party, once a
    // minute at most), the others kept in lower case; a later one of the same sender and deposit
    // replaces the earlier.
    void OnRelayed(int from, const Relayed& r);
    // The transactions peers announced for the deposit, one per sender (its latest), in the
    // order of the senders: unverified, each to be read from the destination before use.
    std::vector<std::string> AnnouncedTxs(std::uint64_t srcChainID, std::uint64_t nonce);
    // The transaction this node sent for digest, to tell a late node.
    std::optional<Relayed> RelayedFor(const base::Hash32& digest);

    // Drops the turns older than kRemember, and returns their digests.
    std::vector<base::Hash32> Forget(Clock::time_point now);

private:
    struct Turn {
        int leader;
        Clock::time_point at;
    };
    using DepositKey = std::pair<std::uint64_t, std::uint64_t>;  // srcChainID, nonce
    // One sender's announcements: the latest hash per deposit, and the deposits oldest first.
    struct Heard {
        std::map<DepositKey, std::string> byDeposit;
        std::deque<DepositKey> order;
        Clock::time_point lastDropLine{};
    };
    const Node& node_;
    std::mutex mu_;
    std::map<base::Hash32, Turn> turns_;
    std::map<int, Heard> heard_;  // by sender
    std::map<base::Hash32, Relayed> own_;
    std::deque<base::Hash32> ownOrder_;
};

}  // namespace cosign
