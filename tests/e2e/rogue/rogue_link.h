#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/duration.h"
#include "base/error.h"
#include "link/link.h"

namespace threshold::cmp {
struct Share;
}

// A hostile co-signer for the end-to-end runs: a decorator over the node's real link that
// misbehaves in one way, so that the others' handling of that co-signer is tried through the
// real start-up and the real TLS link. Never linked into the service.
namespace rogue {

enum class Mode {
    kProtocol,           // garbles the last byte of every protocol frame it sends
    kAnnounceInvented,   // announces an invented transaction for each deposit it sees
    kAnnounceUnrelated,  // announces an unrelated mined transaction for each deposit
    kAnnounceShared,     // announces one invented transaction for every deposit
    kAnnounceLinefeed,   // announces a hash carrying a line feed and a forged log line
    kFloodFrames,        // protocol frames of sessions nobody opened, 4 MiB each, queue full
    kFloodProposals,     // six Propose controls per learned digest every 100 ms, other sets
    kFloodInvitations,   // six PresignOpen invitations every 100 ms, never followed up
    kSilentBacking,      // drops its own backing proposals, honest otherwise
    kBackingOutOfTurn,   // a backing proposal every second out of turn, stamped 50 s ahead
};

// A deposit as the source reports it, which the announcing modes learn to know by its digest.
struct Deposit {
    std::uint64_t SrcChainID = 0;
    std::uint64_t Nonce = 0;
    base::Address Recipient{};
    base::BigInt Amount;
};

struct Options {
    Mode Kind = Mode::kProtocol;
    // When set, the mode is read from this file every 100 ms: no file, honest; an empty one,
    // Kind; otherwise the mode it names. A run switches one rogue through several modes.
    std::string ArmFile;
    // How long the floods last after each switch.
    base::Duration For = std::chrono::seconds(20);
    std::vector<Deposit> Deposits;  // the announcing modes
    std::string UnrelatedTx;        // announce-unrelated
    std::uint64_t BackingChainID = 0;
    base::BigInt BackingTotal;  // backing-out-of-turn: the total the source reports
};

// The options from PLYTH_ROGUE (the mode; optional with an arm file), PLYTH_ROGUE_ARM,
// PLYTH_ROGUE_FOR, PLYTH_ROGUE_DEPOSITS (chain:nonce:recipient:amount, comma-separated),
// PLYTH_ROGUE_TX and PLYTH_ROGUE_BACKING (chain:total). Errors "rogue: ..." naming the variable.
[[nodiscard]] base::Result<Options> OptionsFromEnv();

// Wraps link, the link of share's holder, in the misbehaviour of o.
std::shared_ptr<links::Link> NewRogueLink(std::shared_ptr<links::Link> link,
                                          const threshold::cmp::Share& share,
                                          Options o);

}  // namespace rogue
