// The loops in durable mode: a ledger that outlives the process decides what is sent.
#include <algorithm>
#include <chrono>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/log.h"
#include "watcher/watcher.h"

namespace watcher {
namespace {

constexpr base::Duration kMaxRetryDelay = std::chrono::minutes(10);

}  // namespace

base::Duration RetryDelay(std::uint32_t failures, base::Duration pollInterval) {
    base::Duration d = pollInterval;
    for (std::uint32_t i = 1; i < failures && d < kMaxRetryDelay; ++i) {
        d *= 2;
    }
    return std::min(d, kMaxRetryDelay);
}

base::Result<void> Watcher::UseState(Durable durable) {
    if (!durable.State || !durable.Sender)
        return base::Failf("durable mode needs a state and a sender");
    auto saved = durable.State->SavedPosition();
    if (!saved) return base::FailWrap(std::move(saved.error()), "read saved position");
    auto backing = durable.State->SavedBacking();
    if (!backing) return base::FailWrap(std::move(backing.error()), "read saved backing");
    auto reference = durable.State->SavedBackingReference();
    if (!reference) return base::FailWrap(std::move(reference.error()), "read saved backing");

    if (durable.RescanFrom) {
        lastPos_ = *durable.RescanFrom;
        base::Logf("watcher: position pos={} from -rescan-from ({})", lastPos_,
                   *saved ? "saved position " + std::to_string(**saved) + " set aside"
                          : std::string("no saved position"));
    } else if (*saved) {
        lastPos_ = **saved;
        base::Logf(
            "watcher: position pos={} from the state (the saved position wins over "
            "-start-block={})",
            lastPos_, cfg_.StartBlock);
    } else {
        lastPos_ = cfg_.StartBlock;
        base::Logf("watcher: position pos={} from -start-block (no saved position yet)", lastPos_);
    }
    lastBacking_ = std::move(*reference);
    if (*backing) {
        base::Logf("backing: last accepted total {} from the state", (*backing)->str());
    }
    if (lastBacking_ && (!*backing || *lastBacking_ != **backing)) {
        base::Logf("backing: the change guard measures against the last non-zero total {}",
                   lastBacking_->str());
    }
    prevPos_ = lastPos_;
    state_ = std::move(durable.State);
    now_ = std::move(durable.Now);
    sender_ = std::move(durable.Sender);
    txTimeout_ = durable.TxTimeout;
    maxGasPrice_ = std::move(durable.MaxGasPrice);
    receiptDepth_ = durable.ReceiptDepth;
    return base::Ok();
}

void Watcher::pollDurable(const base::Context& ctx) {
    const WallTime start = now_();
    std::optional<Scan> scan = scanDurable(ctx, start);
    checkReceipts(ctx);
    watchReceipts(ctx);
    deliverRecorded(ctx, start);
    if (scan && scan->moved && scan->confirmed != 0) {
        base::Logf("watcher: processed {} deposits through pos={} (tip={} depth={})",
                   scan->confirmed, scan->confirmedPos, scan->newPos, cfg_.ConfirmationDepth);
    }
}

// Enters the confirmed deposits into the ledger and moves the position in one transaction,
// before anything is signed: from then on the ledger, not the source chain, holds them.
std::optional<Watcher::Scan> Watcher::scanDurable(const base::Context& ctx, WallTime start) {
    auto polled = plugin_->PollDeposits(ctx, lastPos_);
    if (!polled) {
        base::Logf("watcher: poll error: {}", polled.error());
        observer_->PollFailed();
        return std::nullopt;
    }
    std::optional<std::uint64_t> moveTo;
    if (regressed(*polled, moveTo)) {
        // Saved before it counts, so a restart reads the skipped positions again too.
        if (moveTo) {
            if (auto saved = state_->RecordPoll(plugin_->ChainID(), {}, *moveTo, start); !saved) {
                base::Logf("watcher: state error: {}", saved.error());
                regressed_ = false;  // the next poll tries again
            } else {
                lastPos_ = *moveTo;
            }
        }
        observer_->PollSucceeded(*polled->Head, 0, lastPos_);
        return std::nullopt;
    }
    // The source's head, which lies beyond the range the poll covered when that was capped.
    const std::uint64_t newPos = polled->Head.value_or(polled->NewPos);
    const std::uint64_t depth = cfg_.ConfirmationDepth;
    if (newPos <= depth) {
        observer_->PollSucceeded(newPos, 0, lastPos_);
        return std::nullopt;
    }
    const std::uint64_t confirmedPos = ConfirmedThrough(*polled, depth);
    // The source answered: its figures are told whatever the ledger makes of them.
    struct Told {
        Watcher& w;
        std::uint64_t head, confirmed;
        ~Told() { w.observer_->PollSucceeded(head, confirmed, w.lastPos_); }
    } told{*this, newPos, confirmedPos};

    std::vector<plugins::DepositEvent> confirmed;
    for (plugins::DepositEvent& event : polled->Events) {
        if (event.BlockHeight > confirmedPos) continue;
        if (!event.Amount) {
            base::Logf("watcher: deposit error block={} nonce={}: watcher: deposit has no amount",
                       event.BlockHeight, event.Nonce);
            continue;
        }
        confirmed.push_back(std::move(event));
    }
    std::optional<std::uint64_t> position;
    if (lastPos_ < confirmedPos) position = confirmedPos;
    if (confirmed.empty() && !position) return std::nullopt;

    auto admitted = state_->RecordPoll(plugin_->ChainID(), confirmed, position, start);
    if (!admitted) {
        // Nothing was entered and the position stays: the next poll asks for the same range.
        base::Logf("watcher: state error: {}", admitted.error());
        return std::nullopt;
    }
    for (std::size_t i = 0; i < confirmed.size(); ++i) {
        const plugins::DepositEvent& e = confirmed[i];
        const Admitted& a = (*admitted)[i];
        if (a.Kind == Admission::kConflict) {
            base::Logf(
                "watcher: deposit conflict nonce={} block={} recipient={} amount={}: the ledger "
                "holds recipient={} amount={} status={}; refused, not signed",
                e.Nonce, e.BlockHeight, base::HexEncode(e.Recipient), e.Amount->str(),
                base::HexEncode(a.Held.Recipient), a.Held.Amount.str(), StatusText(a.Held.Status));
        } else if (a.Kind == Admission::kKnown && a.Held.Status != DepositStatus::kPending) {
            base::Logf("watcher: deposit nonce={} already {}, not sent again", e.Nonce,
                       StatusText(a.Held.Status));
        }
    }
    if (position) {
        prevPos_ = lastPos_;
        lastPos_ = *position;
    }
    return Scan{confirmed.size(), confirmedPos, newPos, position.has_value()};
}

}  // namespace watcher
