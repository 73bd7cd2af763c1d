#include "watcher/watcher.h"

#include <algorithm>
#include <chrono>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "base/ticker.h"

namespace watcher {

Watcher::Watcher(config::Config cfg,
                 std::shared_ptr<const plugins::ChainPlugin> plugin,
                 std::shared_ptr<const AttestationSigner> signer,
                 std::shared_ptr<Submitter> relay)
    : plugin_(std::move(plugin)),
      signer_(std::move(signer)),
      relay_(std::move(relay)),
      observer_(std::make_shared<Observer>()),
      cfg_(std::move(cfg)),
      lastPos_(cfg_.StartBlock),
      prevPos_(cfg_.StartBlock),
      now_([] { return std::chrono::system_clock::now(); }) {
    nudge_ = std::make_shared<PollNudge>(cfg_.BlockPollInterval);
}

Watcher::~Watcher() {
    if (backingTask_.joinable()) backingTask_.join();
}

std::unique_ptr<Watcher> NewWatcher(config::Config cfg,
                                    std::shared_ptr<const plugins::ChainPlugin> plugin,
                                    std::shared_ptr<const AttestationSigner> signer,
                                    std::shared_ptr<Submitter> relay) {
    return std::make_unique<Watcher>(std::move(cfg), std::move(plugin), std::move(signer),
                                     std::move(relay));
}

void Watcher::SetObserver(std::shared_ptr<Observer> observer) {
    if (observer) observer_ = std::move(observer);
}

base::Result<void> Watcher::Run(const base::Context& ctx) {
    base::Logf("watcher: starting chain={} chain_id={} source={} vorn={}", plugin_->Name(),
               plugin_->ChainID(), base::RedactURL(cfg_.SourceRPCURL),
               base::RedactURL(cfg_.VornRPCURL));
    base::Logf("watcher: plyther={} bridge={} poll={} backing={} depth={}", cfg_.PlytherAddr,
               cfg_.SourceBridgeAddr, base::FormatDuration(cfg_.BlockPollInterval),
               base::FormatDuration(cfg_.BackingInterval), cfg_.ConfirmationDepth);
    observer_->Running(true);
    backingTask_ = std::thread([this, &ctx] { runBackingLoop(ctx); });
    base::Ticker ticker(cfg_.BlockPollInterval);
    while (nudge_->Wait(ctx, ticker)) {
        pollAndRelay(ctx);
    }
    observer_->Running(false);
    base::Logf("watcher: shutting down");
    return base::Fail(base::ErrCanceled);
}

void PollNudge::Poke() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < gap_) return;
    last_ = now;
    if (wake_) {
        wake_->Cancel();
    } else {
        poked_ = true;
    }
}

bool PollNudge::Wait(const base::Context& ctx, base::Ticker& ticker) {
    auto wake = std::make_shared<base::Context>();
    const std::uint64_t id = ctx.OnCancel([wake] { wake->Cancel(); });
    {
        std::lock_guard lock(mu_);
        if (poked_) {
            wake->Cancel();
        } else {
            wake_ = wake;
        }
        poked_ = false;
    }
    (void)ticker.Wait(*wake);  // a poke leaves the tick waiting for the next call
    {
        std::lock_guard lock(mu_);
        wake_.reset();
    }
    ctx.RemoveOnCancel(id);
    return !ctx.Canceled();
}

std::uint64_t ConfirmedThrough(const plugins::PollResult& polled, std::uint64_t depth) {
    const std::uint64_t head = polled.Head.value_or(polled.NewPos);
    return std::min(polled.NewPos, head - depth);
}

void Watcher::pollAndRelay(const base::Context& ctx) {
    if (state_) return pollDurable(ctx);
    auto polled = plugin_->PollDeposits(ctx, lastPos_);
    if (!polled) {
        base::Logf("watcher: poll error: {}", polled.error());
        observer_->PollFailed();
        return;
    }
    std::optional<std::uint64_t> moveTo;
    if (regressed(*polled, moveTo)) {
        if (moveTo) lastPos_ = *moveTo;
        observer_->PollSucceeded(*polled->Head, 0, lastPos_);
        return;
    }
    // The source's head, which lies beyond the range the poll covered when that was capped.
    const std::uint64_t newPos = polled->Head.value_or(polled->NewPos);
    const std::uint64_t depth = cfg_.ConfirmationDepth;
    if (newPos <= depth) {
        observer_->PollSucceeded(newPos, 0, lastPos_);
        return;
    }
    const std::uint64_t confirmedPos = ConfirmedThrough(*polled, depth);

    const std::uint64_t chainID = plugin_->ChainID();
    for (const plugins::DepositEvent& event : polled->Events) {
        if (event.BlockHeight <= confirmedPos && event.Amount) {
            signer_->Derived(chainID, event.Nonce, event.Recipient, *event.Amount);
        }
    }
    std::size_t confirmed = 0;
    for (const plugins::DepositEvent& event : polled->Events) {
        if (event.BlockHeight > confirmedPos) continue;
        ++confirmed;
        if (auto r = processDeposit(ctx, event); !r) {
            if (r.error().Is(ErrDeferred) || r.error().Is(ErrMintedElsewhere)) {
                // Another node's to send: no failure of this one.
                base::Logf("watcher: deposit nonce={}: {}", event.Nonce, r.error());
                continue;
            }
            base::Logf("watcher: deposit error block={} nonce={}: {}", event.BlockHeight,
                       event.Nonce, r.error());
            observer_->DepositFailed();
        } else {
            observer_->DepositRelayed();
        }
    }
    if (lastPos_ < confirmedPos) {
        if (confirmed != 0) {
            base::Logf("watcher: processed {} deposits through pos={} (tip={} depth={})", confirmed,
                       confirmedPos, newPos, depth);
        }
        prevPos_ = lastPos_;
        lastPos_ = confirmedPos;
    }
    observer_->PollSucceeded(newPos, confirmedPos, lastPos_);
}

bool Watcher::regressed(const plugins::PollResult& polled, std::optional<std::uint64_t>& moveTo) {
    const std::uint64_t depth = cfg_.ConfirmationDepth;
    if (!polled.Head || lastPos_ <= depth || *polled.Head >= lastPos_ - depth) {
        regressed_ = false;
        return false;
    }
    if (regressed_.exchange(true)) return true;
    // An earlier answer overshot (a position no real chain reached) and lastPos_ followed it:
    // the deposits after prevPos_ were looked for in blocks that did not exist yet.
    if (prevPos_ < lastPos_) {
        moveTo = prevPos_;
        base::Logf(
            "watcher: WARNING \u2014 source reports newest position {}, more than depth={} below "
            "pos={}; moving back to pos={} to read the positions after it again",
            *polled.Head, depth, lastPos_, prevPos_);
    } else {
        base::Logf(
            "watcher: WARNING \u2014 source reports newest position {}, more than depth={} below "
            "pos={}; no earlier position to move back to (-rescan-from sets one)",
            *polled.Head, depth, lastPos_);
    }
    return true;
}

base::Result<void> Watcher::processDeposit(const base::Context& ctx,
                                           const plugins::DepositEvent& event) {
    base::Logf("watcher: deposit block={} nonce={} recipient={} amount={}", event.BlockHeight,
               event.Nonce, base::HexEncode(event.Recipient), base::BigIntText(event.Amount));
    // A plugin always fills the amount; never sign a guessed one.
    if (!event.Amount) return base::Failf("watcher: deposit has no amount");
    auto txHash = signAndSubmit(ctx, event);
    if (!txHash) return base::Fail(std::move(txHash.error()));
    base::Logf("watcher: deposit relayed nonce={} tx={}", event.Nonce, *txHash);
    return base::Ok();
}

base::Result<std::string> Watcher::signAndSubmit(const base::Context& ctx,
                                                 const plugins::DepositEvent& event) {
    const std::uint64_t chainID = plugin_->ChainID();
    auto sig = signer_->SignDeposit(chainID, event.Nonce, event.Recipient, *event.Amount);
    if (!sig) return base::Fail(std::move(sig.error()));
    return relay_->SubmitDeposit(ctx, chainID, event.Nonce, event.Recipient, *event.Amount, *sig);
}

void Watcher::runBackingLoop(const base::Context& ctx) {
    attestBacking(ctx);
    // A tick missed during a long attempt, or during the retries after a failed one, is
    // dropped: the attempt that ended stands for it.
    base::Ticker ticker(cfg_.BackingInterval, base::Ticker::Missed::kDrop);
    for (;;) {
        // Durable mode retries a failed attempt one poll interval later.
        if (state_ && backingFailed_) {
            if (ctx.WaitFor(cfg_.BlockPollInterval)) break;
        } else if (ticker.Wait(ctx) != base::Ticker::Event::kTick) {
            break;
        }
        attestBacking(ctx);
    }
    base::Logf("backing: shutting down");
}

GuardResult CheckBackingChange(const std::optional<base::BigInt>& last,
                               const base::BigInt& total,
                               std::uint64_t maxChangePct) {
    if (!last || *last <= 0) return {GuardVerdict::kAccept, 0};
    base::BigInt maxDelta = (*last * maxChangePct) / 100;
    base::BigInt diff = total > *last ? base::BigInt(total - *last) : base::BigInt(*last - total);
    if (diff > maxDelta) return {GuardVerdict::kReject, maxDelta};
    if (diff > *last / 10) return {GuardVerdict::kAcceptWithWarning, maxDelta};
    return {GuardVerdict::kAccept, maxDelta};
}

void Watcher::attestBacking(const base::Context& ctx) {
    backingFailed_ = true;  // until the attempt ends without a failure
    auto total = plugin_->QueryBacking(ctx);
    if (!total) {
        base::Logf("backing: query failed: {}", total.error());
        observer_->BackingFailed();
        return;
    }
    GuardResult guard = CheckBackingChange(lastBacking_, *total, cfg_.MaxBackingChangePct);
    if (guard.verdict == GuardVerdict::kReject) {
        base::Logf("backing: REJECTED \u2014 change too large: {} -> {} (max {}% = {})",
                   lastBacking_->str(), total->str(), cfg_.MaxBackingChangePct,
                   guard.maxDelta.str());
        observer_->BackingRefused();
        backingFailed_ = false;  // the guard's verdict, asked again at the next tick
        return;
    }
    if (guard.verdict == GuardVerdict::kAcceptWithWarning) {
        base::Logf("backing: WARNING \u2014 significant change: {} -> {}", lastBacking_->str(),
                   total->str());
    }
    const std::uint64_t chainID = plugin_->ChainID();
    const auto timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
    if (lastSentBacking_ && lastSentBacking_->first == *total &&
        lastSentBacking_->second == timestamp) {
        // The contract takes one attestation per time stamp; the next tick brings a new one.
        base::Logf("backing: total {} with timestamp {} sent already, not sent again", total->str(),
                   timestamp);
        backingFailed_ = false;
        return;
    }
    auto sig = signer_->SignBacking(chainID, *total, timestamp);
    if (sig || !sig.error().Is(ErrNotProposer)) backingLeftToPeer_ = false;
    if (!sig && sig.error().Is(ErrNotProposer)) {
        // Another node attests the backing: said once, not retried before the next tick.
        if (!backingLeftToPeer_) base::Logf("backing: {}", sig.error());
        backingLeftToPeer_ = true;
        backingFailed_ = false;
        return;
    }
    if (!sig) {
        base::Logf("backing: sign failed: {}", sig.error());
        observer_->BackingFailed();
        return;
    }
    auto sent = [&]() -> base::Result<SentTx> {
        if (state_) return submitBackingRecorded(ctx, chainID, *total, timestamp, *sig);
        auto txHash = relay_->SubmitBacking(ctx, chainID, *total, timestamp, *sig);
        if (!txHash) return base::Fail(std::move(txHash.error()));
        return SentTx{*txHash, {}, {}, {}};
    }();
    if (!sent) {
        base::Logf("backing: submit failed: {}", sent.error());
        observer_->BackingFailed();
        return;
    }
    backingFailed_ = false;
    lastSentBacking_.emplace(*total, timestamp);
    if (BecomesGuardReference(*total)) lastBacking_ = *total;
    observer_->BackingAttested(*total, timestamp);
    base::Logf("backing: attested chain={} total={} tx={}", plugin_->Name(), total->str(),
               sent->Hash);
    if (state_) {
        if (auto saved = state_->SaveBacking(*total, *sent); !saved) {
            base::Logf("backing: state error: {}", saved.error());
        }
    }
}

}  // namespace watcher
