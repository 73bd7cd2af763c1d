// Durable delivery: every transaction is in the state before the node sees it, receipts
// decide what is done, and a transaction that is not mined in time is replaced.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/duration.h"
#include "base/log.h"
#include "relay/relay.h"
#include "watcher/watcher.h"

namespace watcher {
namespace {

// Replacements of one transaction sent in one cycle when the node keeps answering
// "replacement transaction underpriced" or "nonce too low".
constexpr int kMaxReplaceAttempts = 4;

// At least 12.5 % above the old price, rounded up: the bump nodes require of a replacement.
base::BigInt bumped(const base::BigInt& old) {
    return (old * 9 + 7) / 8;
}

std::string hashes(const std::vector<TxRecord>& chain) {
    std::string out;
    for (const TxRecord& t : chain) {
        out += (out.empty() ? "" : " ") + t.Hash;
    }
    return out;
}

// "deposit nonce=N" or "backing total=T": what a transaction carries, for its log lines.
std::string carried(const TxRecord& tx) {
    if (tx.Kind == TxKind::kDeposit) return "deposit nonce=" + std::to_string(*tx.DepositNonce);
    return "backing total=" + (tx.BackingTotal ? tx.BackingTotal->str() : std::string("?"));
}

const char* area(const TxRecord& tx) {
    return tx.Kind == TxKind::kDeposit ? "watcher" : "backing";
}

TxRecord recordOf(const TxRecord& carrier, const relay::BuiltTx& built, WallTime at) {
    TxRecord next = carrier;
    next.Hash = built.Hash;
    next.TxNonce = built.Nonce;
    next.GasPrice = built.GasPrice;
    next.SentAt = at;
    next.Status = TxStatus::kSent;
    next.ReplacedBy.reset();
    return next;
}

std::uint64_t unixSeconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

void Watcher::deliverRecorded(const base::Context& ctx, WallTime start) {
    const WallTime due =
        start + std::chrono::duration_cast<WallTime::duration>(cfg_.BlockPollInterval / 2);
    auto pending = state_->DuePending(due);
    if (!pending) {
        base::Logf("watcher: state error: {}", pending.error());
        return;
    }
    if (pending->empty()) return;
    const std::uint64_t chainID = plugin_->ChainID();
    std::lock_guard lock(sendMu_);

    struct Built {
        const LedgerEntry* entry;
        relay::BuiltTx tx;
    };
    std::vector<Built> built;
    std::vector<DeliveryOutcome> outcomes;
    outcomes.reserve(pending->size());
    for (const LedgerEntry& entry : *pending) {
        signer_->Derived(chainID, entry.Nonce, entry.Recipient, entry.Amount);
    }
    // One read for the cycle's deposits; a failed read fails each of them, as its own would.
    const base::Result<base::BigInt> gasPrice = sender_->GasPrice(ctx);
    for (const LedgerEntry& entry : *pending) {
        if (!deferred_.contains(entry.Nonce)) {
            base::Logf("watcher: deposit block={} nonce={} recipient={} amount={}",
                       entry.BlockHeight, entry.Nonce, base::HexEncode(entry.Recipient),
                       entry.Amount.str());
        }
        DeliveryOutcome out{entry.SrcChainID, entry.Nonce, now_(), {}, 0, {}, {}};
        auto tx = [&]() -> base::Result<relay::BuiltTx> {
            if (!gasPrice) return base::Fail(gasPrice.error());
            auto sig = signer_->SignDeposit(chainID, entry.Nonce, entry.Recipient, entry.Amount);
            if (!sig) return base::Fail(std::move(sig.error()));
            return sender_->BuildDeposit(ctx, chainID, entry.Nonce, entry.Recipient, entry.Amount,
                                         *sig, relay::TxPricing{{}, 0, maxGasPrice_, *gasPrice});
        }();
        if (tx || !tx.error().Is(ErrDeferred)) deferred_.erase(entry.Nonce);
        if (tx) {
            out.Sent = SentTx{tx->Hash, tx->Nonce, tx->GasPrice, out.At};
            built.push_back({&entry, std::move(*tx)});
        } else if (tx.error().Is(ErrDeferred)) {
            if (deferred_.size() > 4096) deferred_.clear();
            deferred_.insert(entry.Nonce);
            // Another node sends it first; asked again at the next poll.
            out.Failures = entry.Failures;
            out.NextAttempt =
                start + std::chrono::duration_cast<WallTime::duration>(cfg_.BlockPollInterval);
            out.Error = tx.error().Message();
        } else if (tx.error().Is(ErrMintedElsewhere)) {
            out.Failures = entry.Failures;
            out.MintedElsewhere = true;
            out.Error = tx.error().Message();
            base::Logf("watcher: deposit nonce={} mined by another node's transaction: {}",
                       entry.Nonce, tx.error());
        } else {
            out.Failures = entry.Failures + 1;
            const base::Duration wait = RetryDelay(out.Failures, cfg_.BlockPollInterval);
            out.NextAttempt = start + std::chrono::duration_cast<WallTime::duration>(wait);
            out.Error = tx.error().Message();
            observer_->DepositFailed();
            if (tx.error().Is(relay::ErrGasPriceCapped)) {
                base::Logf("watcher: deposit nonce={} waits: {}; next attempt in {}", entry.Nonce,
                           tx.error(), base::FormatDuration(wait));
            } else {
                base::Logf("watcher: deposit error block={} nonce={}: {}", entry.BlockHeight,
                           entry.Nonce, tx.error());
                base::Logf(
                    "watcher: deposit nonce={} stays pending after {} failed attempts, next "
                    "attempt in {}",
                    entry.Nonce, out.Failures, base::FormatDuration(wait));
            }
        }
        outcomes.push_back(std::move(out));
    }
    // Recorded before anything is sent: a process killed during the sends finds these
    // transactions and asks for their receipts instead of sending the deposits again.
    if (auto r = state_->RecordDeliveries(outcomes); !r) {
        base::Logf("watcher: state error: {}", r.error());
        sender_->ResyncNonce();  // the nonces taken by the builds stay unused
        return;
    }

    std::vector<Unsent> unsent;
    bool stopped = false;  // after a failed send, later nonces would leave a gap
    for (Built& b : built) {
        const LedgerEntry& e = *b.entry;
        if (stopped) {
            unsent.push_back({b.tx.Hash, now_(), e.Failures, start, "not sent"});
            continue;
        }
        relay::SendResult sent = sender_->Send(ctx, b.tx);
        if (sent.Answer == relay::SendAnswer::kAccepted) {
            base::Logf("watcher: deposit relayed nonce={} tx={}", e.Nonce, b.tx.Hash);
            observer_->DepositRelayed();
            continue;
        }
        stopped = true;
        if (sent.Why->Is(ErrMintedElsewhere)) {
            base::Logf("watcher: deposit nonce={} not sent: {}", e.Nonce, *sent.Why);
        } else {
            base::Logf("watcher: deposit error block={} nonce={}: {}", e.BlockHeight, e.Nonce,
                       *sent.Why);
        }
        switch (sent.Answer) {
            case relay::SendAnswer::kUnknown:
                base::Logf(
                    "watcher: deposit nonce={} tx={} may have reached the node; its receipt "
                    "decides",
                    e.Nonce, b.tx.Hash);
                break;
            case relay::SendAnswer::kNonceTooLow: {
                // The nonce is taken, perhaps by this very transaction: a request repeated
                // after a lost answer finds it mined already.
                TxRecord self{b.tx.Hash,       TxKind::kDeposit, e.SrcChainID,  e.Nonce,
                              std::nullopt,    b.tx.Nonce,       b.tx.GasPrice, now_(),
                              TxStatus::kSent, std::nullopt};
                auto settled = settleByReceipt(ctx, {self});
                if (!settled) {
                    base::Logf("watcher: receipt error tx={}: {}; its receipt decides", b.tx.Hash,
                               settled.error());
                    break;
                }
                if (*settled) break;
                // Sent again from the node's nonce, backing off like any refusal: a node
                // that says so of every nonce is not asked each poll.
                unsent.push_back(backedOff(e, b.tx.Hash, start, *sent.Why));
                break;
            }
            case relay::SendAnswer::kRefused:
                if (sent.Why->Is(ErrMintedElsewhere)) {
                    // Minted meanwhile by another node: the next poll's build records it.
                    unsent.push_back({b.tx.Hash, now_(), e.Failures, start, sent.Why->Message()});
                    break;
                }
                [[fallthrough]];
            default:
                // Underpriced: the node's nonce is ahead of the relay's, sent again from the
                // nonce the node gives. Every other refusal, funds included, likewise waits.
                unsent.push_back(backedOff(e, b.tx.Hash, start, *sent.Why));
        }
    }
    if (auto r = state_->RecordUnsent(unsent); !r) {
        // They stay sent: their receipts never come, and past the timeout they are replaced.
        base::Logf("watcher: state error: {}", r.error());
    }
}

Unsent Watcher::backedOff(const LedgerEntry& e,
                          const std::string& hash,
                          WallTime start,
                          const base::Error& why) {
    observer_->DepositFailed();
    const std::uint32_t failures = e.Failures + 1;
    const base::Duration wait = RetryDelay(failures, cfg_.BlockPollInterval);
    base::Logf(
        "watcher: deposit nonce={} stays pending after {} failed attempts, next attempt in {}",
        e.Nonce, failures, base::FormatDuration(wait));
    return {hash, now_(), failures, start + std::chrono::duration_cast<WallTime::duration>(wait),
            why.Message()};
}

void Watcher::checkReceipts(const base::Context& ctx) {
    auto outstanding = state_->OutstandingTransactions();
    if (!outstanding) {
        base::Logf("watcher: state error: {}", outstanding.error());
        return;
    }
    std::optional<base::Result<std::uint64_t>> confirmed;  // read once a cycle, when needed
    for (const TxRecord& tx : *outstanding) {
        if (ctx.Canceled()) return;
        auto chain = state_->ReplacementChain(tx.Hash);
        if (!chain) {
            base::Logf("watcher: state error: {}", chain.error());
            continue;
        }
        auto settled = settleByReceipt(ctx, *chain);
        if (!settled) {
            base::Logf("{}: receipt error tx={}: {}", area(tx), tx.Hash, settled.error());
            if (!settled.error().Is(relay::ErrReceiptStatus)) continue;
        } else if (*settled) {
            continue;
        }
        if (!confirmed) {
            confirmed = sender_->ConfirmedNonce(ctx);
            if (!*confirmed && !confirmed->error().Is(ErrCannotRead)) {
                base::Logf("watcher: confirmed nonce error: {}", confirmed->error());
            }
        }
        if (*confirmed && settleStranded(ctx, tx, *chain, **confirmed)) continue;
        if (now_() - tx.SentAt >= txTimeout_) replaceTx(ctx, tx, std::move(*chain));
    }
}

bool Watcher::settleStranded(const base::Context& ctx,
                             const TxRecord& tx,
                             std::vector<TxRecord>& chain,
                             std::uint64_t confirmed) {
    if (!tx.TxNonce) return false;
    const std::uint64_t n = *tx.TxNonce;
    const bool below = n < confirmed;
    if (!below && n - confirmed <= relay::kMaxNonceAhead) return false;
    const char* where = below ? "below" : "far above";
    if (tx.Kind == TxKind::kDeposit) {
        auto minted = sender_->DepositMinted(ctx, tx.SrcChainID, *tx.DepositNonce);
        if (!minted) {
            base::Logf("watcher: {} tx={} nonce={} lies {} the confirmed nonce {}; it waits: {}",
                       carried(tx), tx.Hash, n, where, confirmed, minted.error());
            return true;
        }
        if (*minted) {
            const std::string why = fmt::format(
                "nonce {} used without a receipt of tx={}; the contract records the deposit minted",
                n, tx.Hash);
            if (auto r = state_->RecordMintedElsewhere(tx.Hash, why, now_()); !r) {
                base::Logf("watcher: state error: {}", r.error());
                return true;
            }
            base::Logf("watcher: {} mined by another transaction: {}", carried(tx), why);
            return true;
        }
    }
    base::Logf(
        "{}: {} tx={} nonce={} lies {} the confirmed nonce {} without a receipt; sending again "
        "with a fresh nonce",
        area(tx), carried(tx), tx.Hash, n, where, confirmed);
    replaceTx(ctx, tx, std::move(chain), Renumber::kFreshNonce);
    return true;
}

base::Result<bool> Watcher::settleByReceipt(const base::Context& ctx,
                                            const std::vector<TxRecord>& chain) {
    std::optional<base::Error> unclear;  // a receipt that decides nothing
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        auto receipt = sender_->ReceiptInBlock(ctx, it->Hash);
        if (!receipt && receipt.error().Is(relay::ErrReceiptStatus)) {
            unclear = std::move(receipt.error());
            continue;
        }
        if (!receipt) return base::Fail(std::move(receipt.error()));
        if (*receipt) {
            recordReceipt(*it, **receipt);
            return true;
        }
    }
    if (unclear) return base::Fail(std::move(*unclear));
    return false;
}

void Watcher::recordReceipt(const TxRecord& tx, const relay::BlockReceipt& receipt) {
    const bool mined = receipt.Outcome == relay::ReceiptOutcome::kSucceeded;
    auto r = state_->RecordReceipt(
        tx.Hash, mined ? ReceiptStatus::kMined : ReceiptStatus::kReverted, now_());
    if (!r) {
        base::Logf("{}: state error: {}", area(tx), r.error());
        return;
    }
    // Final at once only when there is no block to watch.
    std::optional<std::pair<std::uint64_t, std::string>> block;
    if (receipt.Block && receiptDepth_ > 0) block = {receipt.Block->Number, receipt.Block->Hash};
    if (auto b = state_->RecordReceiptBlock(tx.Hash, std::move(block)); !b) {
        base::Logf("{}: state error: {}", area(tx), b.error());
    }
    if (mined) {
        base::Logf("{}: {} mined tx={}", area(tx), carried(tx), tx.Hash);
        return;
    }
    if (tx.Kind == TxKind::kBacking) {
        base::Logf("backing: {} reverted tx={}: the contract refused it; not sent again",
                   carried(tx), tx.Hash);
        return;
    }
    observer_->DepositReverted();
    auto entry = state_->Deposit(tx.SrcChainID, *tx.DepositNonce);
    std::string what;
    if (entry && *entry) {
        what = " block=" + std::to_string((*entry)->BlockHeight) +
               " recipient=" + base::HexEncode((*entry)->Recipient) +
               " amount=" + (*entry)->Amount.str();
    }
    base::Logf(
        "watcher: deposit nonce={} reverted tx={}{}: the contract refused it (minted already, "
        "or the attestation not accepted); not sent again",
        *tx.DepositNonce, tx.Hash, what);
}

base::Result<relay::BuiltTx> Watcher::rebuild(const base::Context& ctx,
                                              const TxRecord& tx,
                                              const relay::TxPricing& pricing) {
    const std::uint64_t chainID = plugin_->ChainID();
    if (tx.Kind == TxKind::kBacking) {
        const std::uint64_t timestamp = unixSeconds();
        auto sig = signer_->SignBacking(chainID, *tx.BackingTotal, timestamp);
        if (!sig) return base::Fail(std::move(sig.error()));
        return sender_->BuildBacking(ctx, chainID, *tx.BackingTotal, timestamp, *sig, pricing);
    }
    auto entry = state_->Deposit(tx.SrcChainID, *tx.DepositNonce);
    if (!entry) return base::Fail(std::move(entry.error()));
    if (!*entry) return base::Failf("deposit {} is not in the ledger", *tx.DepositNonce);
    const LedgerEntry& e = **entry;
    auto sig = signer_->SignDeposit(chainID, e.Nonce, e.Recipient, e.Amount);
    if (!sig) return base::Fail(std::move(sig.error()));
    return sender_->BuildDeposit(ctx, chainID, e.Nonce, e.Recipient, e.Amount, *sig, pricing);
}

// Replaces a transaction that was not mined in time: the same nonce at a higher price.
// Underpriced: bumped again. Nonce too low: the nonce is taken, by one of the chain's
// transactions (its receipt settles it) or by another (sent again with a fresh nonce).
void Watcher::replaceTx(const base::Context& ctx,
                        const TxRecord& tx,
                        std::vector<TxRecord> chain,
                        Renumber how) {
    const bool fresh = how == Renumber::kFreshNonce;
    if (!fresh && (!tx.TxNonce || !tx.GasPrice)) {
        base::Logf("{}: tx={} has no recorded nonce and gas price; it waits for its receipt",
                   area(tx), tx.Hash);
        return;
    }
    std::lock_guard lock(sendMu_);
    relay::TxPricing pricing =
        fresh ? relay::TxPricing{{}, 0, maxGasPrice_}
              : relay::TxPricing{*tx.TxNonce, bumped(*tx.GasPrice), maxGasPrice_};
    TxRecord current = tx;
    for (int attempt = 0; attempt < kMaxReplaceAttempts; ++attempt) {
        auto built = rebuild(ctx, current, pricing);
        if (!built) {
            if (built.error().Is(relay::ErrGasPriceCapped)) {
                base::Logf("{}: {} waits: tx={} not mined after {}, and {}", area(tx), carried(tx),
                           current.Hash, base::FormatDuration(txTimeout_), built.error());
            } else {
                base::Logf("{}: replace tx={} failed: {}", area(tx), current.Hash, built.error());
            }
            return;
        }
        const WallTime at = now_();
        const SentTx next{built->Hash, built->Nonce, built->GasPrice, at};
        if (auto r = state_->RecordReplacement(current.Hash, next); !r) {
            base::Logf("{}: state error: {}", area(tx), r.error());
            if (!pricing.ReplaceNonce) sender_->ResyncNonce();
            return;
        }
        relay::SendResult sent = sender_->Send(ctx, *built);
        TxRecord replacement = recordOf(current, *built, at);
        chain.push_back(replacement);
        if (sent.Answer == relay::SendAnswer::kAccepted) {
            if (tx.Kind == TxKind::kDeposit) observer_->DepositReplaced();
            base::Logf("{}: {} tx={} not mined after {}, replaced by tx={} nonce={} gas_price={}",
                       area(tx), carried(tx), current.Hash, base::FormatDuration(txTimeout_),
                       built->Hash, built->Nonce, built->GasPrice.str());
            return;
        }
        base::Logf("{}: replacement tx={} of tx={}: {}", area(tx), built->Hash, current.Hash,
                   *sent.Why);
        current = std::move(replacement);
        if (sent.Answer == relay::SendAnswer::kUnderpriced) {
            pricing.MinGasPrice = bumped(built->GasPrice);
            continue;
        }
        if (sent.Answer != relay::SendAnswer::kNonceTooLow) return;
        auto settled = settleByReceipt(ctx, chain);
        if (!settled) {
            base::Logf("{}: receipt error tx={}: {}", area(tx), hashes(chain), settled.error());
            return;
        }
        if (*settled) return;
        // No transaction of the chain was mined with that nonce: another took it.
        base::Logf("{}: {} nonce={} taken by another transaction; sending again with a fresh nonce",
                   area(tx), carried(tx), *tx.TxNonce);
        pricing = relay::TxPricing{{}, 0, maxGasPrice_};
    }
}

base::Result<SentTx> Watcher::submitBackingRecorded(const base::Context& ctx,
                                                    std::uint64_t chainID,
                                                    const base::BigInt& total,
                                                    std::uint64_t timestamp,
                                                    base::ByteView sig) {
    std::lock_guard lock(sendMu_);
    auto built = sender_->BuildBacking(ctx, chainID, total, timestamp, sig,
                                       relay::TxPricing{{}, 0, maxGasPrice_});
    if (!built) return base::Fail(std::move(built.error()));
    const SentTx sent{built->Hash, built->Nonce, built->GasPrice, now_()};
    if (auto r = state_->RecordBackingSent(total, sent); !r) {
        sender_->ResyncNonce();
        return base::Fail(std::move(r.error()));
    }
    relay::SendResult answer = sender_->Send(ctx, *built);
    if (answer.Answer == relay::SendAnswer::kAccepted) return sent;
    if (answer.Answer == relay::SendAnswer::kNonceTooLow) {
        TxRecord self{built->Hash,  TxKind::kBacking, chainID,     std::nullopt,    total,
                      built->Nonce, built->GasPrice,  sent.SentAt, TxStatus::kSent, std::nullopt};
        auto settled = settleByReceipt(ctx, {self});
        if (!settled || *settled) return base::Fail(std::move(*answer.Why));
    }
    if (answer.Answer != relay::SendAnswer::kUnknown) {
        const Unsent u[] = {{built->Hash, now_(), 0, {}, answer.Why->Message()}};
        if (auto r = state_->RecordUnsent(u); !r) {
            base::Logf("backing: state error: {}", r.error());
        }
    } else {
        base::Logf("backing: tx={} may have reached the node; its receipt decides", built->Hash);
    }
    return base::Fail(std::move(*answer.Why));
}

}  // namespace watcher
