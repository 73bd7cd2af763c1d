#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace plugins {

// One deposit (a lock of funds in the source-chain bridge) seen on the source chain.
struct DepositEvent {
    std::uint64_t SrcChainID = 0;
    std::uint64_t Nonce = 0;
    base::Address Recipient{};
    // Always present in events a plugin returns (zero when the source gave none).
    std::optional<base::BigInt> Amount;
    std::string TxID;
    // Position of the deposit, in the plugin's unit (block, slot or logical time).
    std::uint64_t BlockHeight = 0;
};

struct PollResult {
    std::vector<DepositEvent> Events;
    // The position through which the plugin looked: the chain's newest position, or the end
    // of a range cut short by PollOptions::MaxRange.
    std::uint64_t NewPos = 0;
    // The newest position the source reported whenever the answer named one, even one below
    // fromPos (NewPos then stays at fromPos) or one above the end of a range cut short by
    // PollOptions::MaxRange (confirmations are still counted from it); none when the answer
    // named none.
    std::optional<std::uint64_t> Head = std::nullopt;
};

// How one poll spreads its requests and how far it reaches. The defaults are one request at a
// time and no limit, so that a poll reads from its position up to the chain's head.
struct PollOptions {
    // Requests of one poll in flight at once: OP_NET blocks, Solana transactions.
    unsigned Concurrency = 1;
    // Positions one poll covers at most after its fromPos; 0: no limit.
    std::uint64_t MaxRange = 0;
};

// The last position a poll from fromPos covers when the chain's newest is head (>= fromPos):
// head, or fromPos + maxRange when that is nearer.
inline std::uint64_t PollRangeEnd(std::uint64_t fromPos,
                                  std::uint64_t head,
                                  std::uint64_t maxRange) {
    if (maxRange == 0 || head - fromPos <= maxRange) return head;
    return fromPos + maxRange;
}

// Reads one source chain. Implementations keep no mutable state and are called from the
// deposit task and the backing task at once.
class ChainPlugin {
public:
    virtual ~ChainPlugin() = default;

    virtual std::uint64_t ChainID() const = 0;
    virtual std::string Name() const = 0;
    // The deposits at positions above fromPos and not above the returned NewPos, which is the
    // chain's newest position unless the plugin's PollOptions cut the range short.
    [[nodiscard]] virtual base::Result<PollResult> PollDeposits(const base::Context& ctx,
                                                                std::uint64_t fromPos) const = 0;
    // The chain's newest position as the source reports it, read without any deposit: what
    // PollDeposits from fromPos would give as its head (fromPos when the source names none).
    // The default polls from fromPos; plugins that can ask for the head alone do so.
    [[nodiscard]] virtual base::Result<std::uint64_t> QueryHead(const base::Context& ctx,
                                                                std::uint64_t fromPos) const {
        auto got = PollDeposits(ctx, fromPos);
        if (!got) return base::Fail(std::move(got.error()));
        return got->Head.value_or(got->NewPos);
    }
    // The deposits above fromPos and not above through, for a caller that knows from QueryHead
    // that the source reaches through: nothing beyond it is read, however far the source's
    // head claims to be. NewPos is through unless the plugin's PollOptions cut the range
    // shorter, fromPos when through is not above it; Head is not set. The default polls from
    // fromPos and leaves out what lies beyond through.
    [[nodiscard]] virtual base::Result<PollResult> PollDepositsThrough(
        const base::Context& ctx, std::uint64_t fromPos, std::uint64_t through) const {
        auto got = PollDeposits(ctx, fromPos);
        if (!got) return got;
        std::erase_if(got->Events,
                      [through](const DepositEvent& e) { return e.BlockHeight > through; });
        got->NewPos = std::max(fromPos, std::min(got->NewPos, through));
        got->Head.reset();
        return got;
    }
    // The total currently locked in the source-chain bridge, in its smallest unit.
    [[nodiscard]] virtual base::Result<base::BigInt> QueryBacking(
        const base::Context& ctx) const = 0;
};

}  // namespace plugins
