#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/error.h"
#include "plugins/plugin.h"

namespace watcher {

// Wall-clock instants: retry times and send times outlive the process, so they are not
// monotonic-clock readings.
using WallTime = std::chrono::system_clock::time_point;

// Where a deposit stands in the ledger. Pending until a transaction for it is accepted by the
// destination node; sent until a receipt says mined or reverted, which are final.
enum class DepositStatus { kPending, kSent, kMined, kReverted };

// "pending", "sent", "mined" or "reverted": the ledger's and the log's spelling.
constexpr std::string_view StatusText(DepositStatus s) {
    switch (s) {
        case DepositStatus::kPending:
            return "pending";
        case DepositStatus::kSent:
            return "sent";
        case DepositStatus::kMined:
            return "mined";
        case DepositStatus::kReverted:
            return "reverted";
    }
    return "?";
}

// One deposit as the ledger keeps it, keyed by (SrcChainID, Nonce).
struct LedgerEntry {
    std::uint64_t SrcChainID = 0;
    std::uint64_t Nonce = 0;
    base::Address Recipient{};
    base::BigInt Amount;
    std::uint64_t BlockHeight = 0;
    std::string SourceTx;
    DepositStatus Status = DepositStatus::kPending;
    // Failed signing or relay attempts so far, and when the next one falls due.
    std::uint32_t Failures = 0;
    WallTime NextAttempt{};
};

// What the ledger made of one confirmed deposit reported by a poll.
enum class Admission {
    kNew,       // entered as pending, due at once
    kKnown,     // already in the ledger with the same recipient and amount
    kConflict,  // same nonce, another recipient or amount: refused, never to be signed
};
struct Admitted {
    Admission Kind = Admission::kNew;
    LedgerEntry Held;  // the ledger's entry after the poll (the first one for a conflict)
};

// A destination transaction as accepted by the node. The nonce and the gas price are
// recorded where the submitter reports them.
struct SentTx {
    std::string Hash;
    std::optional<std::uint64_t> TxNonce;
    std::optional<base::BigInt> GasPrice;
    WallTime SentAt{};
};

// The outcome of one delivery attempt of a pending deposit.
struct DeliveryOutcome {
    std::uint64_t SrcChainID = 0;
    std::uint64_t Nonce = 0;
    WallTime At{};               // when the attempt was made
    std::optional<SentTx> Sent;  // present: the deposit is sent
    // Otherwise: the failures counted so far, when to try again, and why it failed.
    std::uint32_t Failures = 0;
    WallTime NextAttempt{};
    std::string Error;
    // Not sent, but the contract records the deposit minted by another node's transaction:
    // the deposit becomes mined with no transaction of this node's, Error saying why.
    bool MintedElsewhere = false;
};

enum class TxKind { kDeposit, kBacking };
// Sent until a receipt arrives; replaced when a later transaction with the same nonce took
// its place (which does not stop the replaced one from being the one mined).
enum class TxStatus { kSent, kMined, kReverted, kReplaced };
enum class ReceiptStatus { kMined, kReverted };

// A destination transaction the service sent, for a deposit or a backing total.
struct TxRecord {
    std::string Hash;
    TxKind Kind = TxKind::kDeposit;
    std::uint64_t SrcChainID = 0;
    std::optional<std::uint64_t> DepositNonce;  // with kDeposit
    std::optional<base::BigInt> BackingTotal;   // with kBacking
    std::optional<std::uint64_t> TxNonce;
    std::optional<base::BigInt> GasPrice;
    WallTime SentAt{};
    TxStatus Status = TxStatus::kSent;
    std::optional<std::string> ReplacedBy;
};

// A transaction with a receipt that is not final yet, and the block the receipt named, once
// recorded.
struct UnsettledTx {
    TxRecord Tx;
    std::optional<std::uint64_t> BlockNumber;
    std::string BlockHash;
};

// A transaction recorded as sent that never reached the node's pool.
struct Unsent {
    std::string Hash;
    WallTime At{};
    // For a deposit: the failures counted so far, when to try again, and why.
    std::uint32_t Failures = 0;
    WallTime NextAttempt{};
    std::string Error;
};

// The change guard's rule for its reference: an accepted total becomes the one later totals
// are measured against unless it is zero, since measured against zero the next total would
// pass unguarded, however large. The loops and the state both follow it.
inline bool BecomesGuardReference(const base::BigInt& accepted) {
    return !accepted.is_zero();
}

// The durable state of the loops: ledger, position and last accepted backing total. The
// deposit task and the backing task call it at once; implementations serialise themselves.
class DeliveryState {
public:
    virtual ~DeliveryState() = default;

    // The position and the backing total an earlier run saved, or none.
    [[nodiscard]] virtual base::Result<std::optional<std::uint64_t>> SavedPosition() = 0;
    [[nodiscard]] virtual base::Result<std::optional<base::BigInt>> SavedBacking() = 0;
    // The change guard's reference: the last non-zero backing total saved, or none.
    [[nodiscard]] virtual base::Result<std::optional<base::BigInt>> SavedBackingReference() = 0;

    // In one transaction: enters the confirmed deposits of a poll that the ledger does not
    // hold as pending and due at `now`, records conflicts, and saves `position` when given.
    // One answer per deposit, in order. Nothing is written when it fails.
    [[nodiscard]] virtual base::Result<std::vector<Admitted>> RecordPoll(
        std::uint64_t srcChainID,
        std::span<const plugins::DepositEvent> confirmed,
        std::optional<std::uint64_t> position,
        WallTime now) = 0;

    // The pending deposits whose next attempt falls due at or before `due`, lowest
    // position first.
    [[nodiscard]] virtual base::Result<std::vector<LedgerEntry>> DuePending(WallTime due) = 0;

    // In one transaction: the outcomes of a poll's delivery attempts.
    [[nodiscard]] virtual base::Result<void> RecordDeliveries(
        std::span<const DeliveryOutcome> outcomes) = 0;

    // Saves an accepted backing total together with the transaction that carried it; a
    // non-zero one becomes the reference too.
    [[nodiscard]] virtual base::Result<void> SaveBacking(const base::BigInt& total,
                                                         const SentTx& tx) = 0;

    // The ledger's entry for one deposit, or none.
    [[nodiscard]] virtual base::Result<std::optional<LedgerEntry>> Deposit(std::uint64_t srcChainID,
                                                                           std::uint64_t nonce) = 0;
    // The transactions still waiting for a receipt, oldest first.
    [[nodiscard]] virtual base::Result<std::vector<TxRecord>> OutstandingTransactions() = 0;
    // Every transaction sent for one deposit, replaced ones included, oldest first.
    [[nodiscard]] virtual base::Result<std::vector<TxRecord>> TransactionsOf(
        std::uint64_t srcChainID, std::uint64_t nonce) = 0;
    // A receipt for a sent or replaced transaction: in one transaction it becomes mined or
    // reverted, and so does the deposit it carried, which must be sent (a deposit already
    // reverted becomes mined by a mined receipt of another of its transactions; one already
    // mined stays mined). A transaction still sent that replaced this one can no longer take
    // effect in its place and becomes replaced.
    [[nodiscard]] virtual base::Result<void> RecordReceipt(std::string_view hash,
                                                           ReceiptStatus status,
                                                           WallTime at) = 0;
    // A transaction sent in place of a sent one (same nonce, higher gas price): the old one
    // becomes replaced, the new one sent, carrying the same deposit or backing total.
    [[nodiscard]] virtual base::Result<void> RecordReplacement(std::string_view oldHash,
                                                               const SentTx& next) = 0;

    // The transactions that the one with this hash replaced, directly or through others,
    // oldest first, and itself last; empty when it is unknown.
    [[nodiscard]] virtual base::Result<std::vector<TxRecord>> ReplacementChain(
        std::string_view hash) = 0;
    // A backing transaction recorded before it is sent; the total counts as accepted only
    // with SaveBacking, once the node took it.
    [[nodiscard]] virtual base::Result<void> RecordBackingSent(const base::BigInt& total,
                                                               const SentTx& tx) = 0;
    // The transactions whose receipt is recorded but not final, oldest first.
    [[nodiscard]] virtual base::Result<std::vector<UnsettledTx>> UnsettledTransactions() = 0;
    // The block a recorded receipt named; none: the block cannot be told, and the receipt is
    // final at once.
    [[nodiscard]] virtual base::Result<void> RecordReceiptBlock(
        std::string_view hash, std::optional<std::pair<std::uint64_t, std::string>> block) = 0;
    // A receipt whose block lies deep enough: final.
    [[nodiscard]] virtual base::Result<void> RecordSettled(std::string_view hash) = 0;
    // A receipt that vanished or moved before it was final: in one transaction the
    // transaction takes the status it had before the receipt (sent, or replaced with its
    // newest successor sent again), and its deposit, mined or reverted, becomes sent.
    [[nodiscard]] virtual base::Result<void> RecordReceiptGone(std::string_view hash,
                                                               WallTime at) = 0;
    // A sent deposit transaction without a receipt whose nonce the account has used, while the
    // contract records the deposit minted: in one transaction the deposit becomes mined (why
    // kept as its last error) and the transaction replaced, since it can no longer be mined.
    [[nodiscard]] virtual base::Result<void> RecordMintedElsewhere(std::string_view hash,
                                                                   std::string_view why,
                                                                   WallTime at) = 0;
    // In one transaction: transactions recorded before their send that the node did not
    // take are forgotten; a deposit's goes back to pending with the outcome's failures, next
    // attempt and error.
    [[nodiscard]] virtual base::Result<void> RecordUnsent(std::span<const Unsent> unsent) = 0;
};

}  // namespace watcher
