#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/threshold/cmp/share.h"

// What an operator reads of a node's co-signing: failed signing calls by reason and the parties
// left out of attempts, counted as they happen, and the parties up and the pool, read when asked.
namespace cosign {

class Coordinator;

// Why a signing call of the node's own loop failed; a small fixed set, so that a metric's label
// stays bounded.
enum class SignFailure : std::uint8_t {
    kTooFewCosigners,  // ErrTooFewCosigners: fewer than t parties reachable
    kNotSigned,        // ErrNotSigned: every attempt failed, or the call's time ran out
    kStopped,          // the service is stopping
    kOther,
};
inline constexpr std::size_t kSignFailures = 4;

// "too_few_cosigners", "not_signed", "stopped", "other".
std::string_view SignFailureName(SignFailure f);
// The reason of err, matched by identity.
SignFailure SignFailureOf(const base::Error& err);

// The counts behind the co-signing metrics. Each call is one relaxed atomic add; safe from any
// thread.
class HealthCounts {
public:
    void Failed(const base::Error& err);
    // A party left out of an attempt (blamed by a check, or late); indices outside the key's
    // range are ignored.
    void Blamed(int party);

    std::uint64_t Failures(SignFailure f) const;
    std::uint64_t BlamesOf(int party) const;

private:
    std::array<std::atomic<std::uint64_t>, kSignFailures> failures_{};
    std::array<std::atomic<std::uint64_t>, threshold::cmp::kMaxParties> blamed_{};
};

// One reading of a coordinator, once it holds its share.
struct Health {
    int Self = -1;
    int Parties = 0;      // n
    int Threshold = 0;    // t
    std::vector<int> Up;  // this node and the reachable peers, ascending
    // Presignatures pooled for the signer sets the parties up give (WindowSets) that hold
    // this node: what the next signatures can use without presigning.
    std::size_t Pooled = 0;

    std::size_t PeersUp() const;
    // Whether a peer that dials this node (a higher index) is connected: its listener works.
    // Always true for the highest index, which no peer dials.
    bool ListenerReached() const;
};

Health ReadHealth(Coordinator& coord);

}  // namespace cosign
