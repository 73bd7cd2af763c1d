// Receipts under watch: a receipt is final only once its block lies deep enough below the
// destination's head, since a reorganisation may drop the block or move the transaction.
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "watcher/watcher.h"

namespace watcher {
namespace {

std::string what(const TxRecord& tx) {
    if (tx.Kind == TxKind::kDeposit) return "deposit nonce=" + std::to_string(*tx.DepositNonce);
    return "backing total=" + (tx.BackingTotal ? tx.BackingTotal->str() : std::string("?"));
}

}  // namespace

void Watcher::watchReceipts(const base::Context& ctx) {
    auto unsettled = state_->UnsettledTransactions();
    if (!unsettled) {
        base::Logf("watcher: state error: {}", unsettled.error());
        return;
    }
    if (unsettled->empty()) return;
    auto head = sender_->HeadBlock(ctx);
    if (!head && !head.error().Is(ErrCannotRead)) {
        base::Logf("watcher: head block error: {}; receipts stay under watch", head.error());
        return;
    }
    for (const UnsettledTx& u : *unsettled) {
        if (ctx.Canceled()) return;
        if (!head) {
            // A sender that cannot tell the head: the receipt is final, as it was taken.
            if (auto r = state_->RecordSettled(u.Tx.Hash); !r) {
                base::Logf("watcher: state error: {}", r.error());
            }
            continue;
        }
        watchReceipt(ctx, u, *head);
    }
}

void Watcher::watchReceipt(const base::Context& ctx, const UnsettledTx& u, std::uint64_t head) {
    auto receipt = sender_->ReceiptInBlock(ctx, u.Tx.Hash);
    if (!receipt) {
        base::Logf("watcher: receipt error tx={}: {}; it stays under watch", u.Tx.Hash,
                   receipt.error());
        return;
    }
    const std::optional<relay::MinedIn>& now = *receipt ? (*receipt)->Block : std::nullopt;
    if (*receipt && !u.BlockNumber && now) {
        // Recorded without its block (a stop between the two writes): watched from now.
        if (auto r = state_->RecordReceiptBlock(u.Tx.Hash, {{now->Number, now->Hash}}); !r) {
            base::Logf("watcher: state error: {}", r.error());
        }
        return;
    }
    const bool same = *receipt && u.BlockNumber && now && now->Number == *u.BlockNumber &&
                      now->Hash == u.BlockHash;
    if (same) {
        if (head < *u.BlockNumber || head - *u.BlockNumber < receiptDepth_) return;
        if (auto r = state_->RecordSettled(u.Tx.Hash); !r) {
            base::Logf("watcher: state error: {}", r.error());
        }
        return;
    }
    if (auto r = state_->RecordReceiptGone(u.Tx.Hash, now_()); !r) {
        base::Logf("watcher: state error: {}", r.error());
        return;
    }
    const std::string where =
        now ? "moved to block " + std::to_string(now->Number) + " " + now->Hash : "vanished";
    base::Logf(
        "watcher: {} tx={}: its receipt of block {} {} {} within depth={} (head {}); back to "
        "sent",
        what(u.Tx), u.Tx.Hash, u.BlockNumber.value_or(0), u.BlockHash, where, receiptDepth_, head);
}

}  // namespace watcher
