#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "base/bigint.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/ticker.h"
#include "config/config.h"
#include "plugins/plugin.h"
#include "watcher/ports.h"
#include "watcher/state_port.h"

namespace watcher {

// Durable mode: the loops keep their ledger, position and backing total in State.
struct Durable {
    std::shared_ptr<DeliveryState> State;
    // Scan again from here instead of the saved position; the ledger keeps what was sent.
    std::optional<std::uint64_t> RescanFrom;
    // The wall clock of retry times, send times and backing time stamps.
    std::function<WallTime()> Now = [] { return std::chrono::system_clock::now(); };
    // Required: each transaction is recorded before it is sent through it, receipts are read
    // every poll cycle and a transaction not mined within TxTimeout is replaced.
    std::shared_ptr<TxSender> Sender;
    base::Duration TxTimeout = std::chrono::minutes(2);
    std::optional<base::BigInt> MaxGasPrice;  // none: no cap
    // Destination blocks a receipt's block must lie below the head before it is final; until
    // then the receipt is read again every cycle. 0: final at once.
    std::uint64_t ReceiptDepth = 6;
};

// The deposit loop and the backing loop over one source chain. Built once at start-up;
// the deposit task owns lastPos_, the backing task owns lastBacking_: the last accepted
// non-zero total, which the change guard measures against.
namespace detail {
struct WatcherAccess;
}

// Wakes the deposit loop for a poll before its tick, at most once per gap: whatever pokes it
// (a co-signer hearing that others saw a deposit first) can at most double the poll rate.
class PollNudge {
public:
    explicit PollNudge(base::Duration gap) : gap_(gap) {}
    // From any thread.
    void Poke();
    // The loop's wait: the next tick, a poke, or the end of ctx; false at the end of ctx.
    bool Wait(const base::Context& ctx, base::Ticker& ticker);

private:
    std::mutex mu_;
    base::Duration gap_;
    bool poked_ = false;
    std::shared_ptr<base::Context> wake_;  // the wait under way
    std::chrono::steady_clock::time_point last_{};
};

class Watcher {
public:
    Watcher(config::Config cfg,
            std::shared_ptr<const plugins::ChainPlugin> plugin,
            std::shared_ptr<const AttestationSigner> signer,
            std::shared_ptr<Submitter> relay);
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;
    // Waits for the backing task, which ends soon after cancellation.
    ~Watcher();

    // Reports to observer from now on (nothing is told to anyone by default). Call before Run.
    void SetObserver(std::shared_ptr<Observer> observer);
    // Reads the wall clock (backing time stamps) from now (the system clock by default); in
    // durable mode Durable::Now takes its place. Call before Run.
    void SetClock(std::function<WallTime()> now) { now_ = std::move(now); }

    // Runs the deposit loop on the calling thread and starts the backing task; returns
    // ErrCanceled once ctx is cancelled. Call once.
    [[nodiscard]] base::Result<void> Run(const base::Context& ctx);

    // Switches to durable mode before Run: takes the position (-rescan-from, else the saved
    // one, else StartBlock; one line says which) and the saved backing total. Errors of
    // reading the state, or a Durable without its state or sender.
    [[nodiscard]] base::Result<void> UseState(Durable durable);

    // True from a poll whose source reported a newest position more than the confirmation
    // depth below the position until a poll whose source no longer does. Safe from any thread.
    bool PositionRegressed() const { return regressed_.load(); }

    // Pokes the deposit loop for an early poll; it may outlive the watcher.
    std::shared_ptr<PollNudge> Nudge() const { return nudge_; }

private:
    friend struct detail::WatcherAccess;

    // One poll cycle; reports by logging.
    void pollAndRelay(const base::Context& ctx);
    // Signs and relays one deposit.
    [[nodiscard]] base::Result<void> processDeposit(const base::Context& ctx,
                                                    const plugins::DepositEvent& event);
    // The body of the backing task.
    void runBackingLoop(const base::Context& ctx);
    // One backing attestation attempt, unless durable mode's delay after failed ones has not
    // passed; reports by logging.
    void attestBacking(const base::Context& ctx);
    void attemptBacking(const base::Context& ctx);

    std::uint64_t lastPos() const { return lastPos_; }
    const std::optional<base::BigInt>& lastBacking() const { return lastBacking_; }

    struct Scan {
        std::size_t confirmed;
        std::uint64_t confirmedPos, newPos;
        bool moved;
    };
    // Checks a successful poll's head against lastPos_. When it lies more than the depth
    // below, the first such poll logs the WARNING line and gives the position to move back
    // to; true while the position stands regressed, and the poll is then not handled.
    bool regressed(const plugins::PollResult& polled, std::optional<std::uint64_t>& moveTo);
    // Durable mode's poll cycle: scan, then deliver what is due, then report.
    void pollDurable(const base::Context& ctx);
    std::optional<Scan> scanDurable(const base::Context& ctx, WallTime start);
    [[nodiscard]] base::Result<std::string> signAndSubmit(const base::Context& ctx,
                                                          const plugins::DepositEvent& event);

    // Durable delivery (delivery.cpp): due deposits built, recorded, then sent.
    void deliverRecorded(const base::Context& ctx, WallTime start);
    // Receipts of the outstanding transactions; replacement of those past the timeout.
    void checkReceipts(const base::Context& ctx);
    // Looks for a receipt along the chain, newest first, and records the first one found.
    // True when one was found.
    [[nodiscard]] base::Result<bool> settleByReceipt(const base::Context& ctx,
                                                     const std::vector<TxRecord>& chain);
    void recordReceipt(const TxRecord& tx, const relay::BlockReceipt& receipt);
    // Receipts not final yet (settle.cpp): each read again until its block lies receiptDepth_
    // below the destination's head; one that vanished or moved puts its deposit back to sent.
    void watchReceipts(const base::Context& ctx);
    void watchReceipt(const base::Context& ctx, const UnsettledTx& u, std::uint64_t head);
    // How a replacement is numbered: the nonce of the one it replaces, or the relay's next.
    enum class Renumber { kSameNonce, kFreshNonce };
    void replaceTx(const base::Context& ctx,
                   const TxRecord& tx,
                   std::vector<TxRecord> chain,
                   Renumber how = Renumber::kSameNonce);
    // A transaction without a receipt whose nonce can no longer be mined: below the account's
    // confirmed nonce, or too far above it to be reached. Settled by the contract's record of
    // its deposit, else sent again with a fresh nonce. False when its nonce is not such.
    bool settleStranded(const base::Context& ctx,
                        const TxRecord& tx,
                        std::vector<TxRecord>& chain,
                        std::uint64_t confirmed);
    // Signs again what tx carried and builds it with pricing.
    [[nodiscard]] base::Result<relay::BuiltTx> rebuild(const base::Context& ctx,
                                                       const TxRecord& tx,
                                                       const relay::TxPricing& pricing);
    // A refused send of deposit e: one more failure, tried again after RetryDelay from start.
    Unsent backedOff(const LedgerEntry& e,
                     const std::string& hash,
                     WallTime start,
                     const base::Error& why);
    // The backing total's transaction, recorded before it is sent; the record of the
    // accepted transaction, or why it was not accepted.
    [[nodiscard]] base::Result<SentTx> submitBackingRecorded(const base::Context& ctx,
                                                             std::uint64_t chainID,
                                                             const base::BigInt& total,
                                                             std::uint64_t timestamp,
                                                             base::ByteView sig);

    std::shared_ptr<const plugins::ChainPlugin> plugin_;
    std::shared_ptr<const AttestationSigner> signer_;
    std::shared_ptr<Submitter> relay_;
    std::shared_ptr<Observer> observer_;  // never null
    config::Config cfg_;
    std::uint64_t lastPos_;
    // Where lastPos_ stood before its last move forward, never below where the run started.
    std::uint64_t prevPos_;
    std::atomic<bool> regressed_{false};
    std::optional<base::BigInt> lastBacking_;  // the last accepted non-zero total, or none
    // The backing task's last attestation the destination took: total and time stamp.
    std::optional<std::pair<base::BigInt, std::uint64_t>> lastSentBacking_;
    std::shared_ptr<DeliveryState> state_;  // null without a state directory
    std::function<WallTime()> now_;         // the wall clock; Durable::Now in durable mode
    std::shared_ptr<TxSender> sender_;      // with state_
    base::Duration txTimeout_{};
    std::optional<base::BigInt> maxGasPrice_;
    std::uint64_t receiptDepth_ = 0;
    // Held from a build to the end of its send, so that the two tasks' transactions take
    // their nonces in the order they are sent.
    std::shared_ptr<PollNudge> nudge_;
    std::mutex sendMu_;
    // Under sendMu_: deposits whose last attempt was deferred to another node, said once.
    std::set<std::uint64_t> deferred_;
    bool backingFailed_ = false;         // the backing task's last attempt failed
    std::uint32_t backingFailures_ = 0;  // the backing task's failed attempts in a row
    WallTime backingRetryAt_{};          // durable mode: no attempt before this
    bool backingLeftToPeer_ = false;     // the signer's last answer: another node attests
    std::thread backingTask_;
};

std::unique_ptr<Watcher> NewWatcher(config::Config cfg,
                                    std::shared_ptr<const plugins::ChainPlugin> plugin,
                                    std::shared_ptr<const AttestationSigner> signer,
                                    std::shared_ptr<Submitter> relay);

// The confirmed boundary of a poll: depth positions behind the source's head (Head, or NewPos
// when none was reported), but not past the end of the range the poll covered. The head must
// lie above depth.
std::uint64_t ConfirmedThrough(const plugins::PollResult& polled, std::uint64_t depth);

// How long a pending deposit waits after its failures-th failed attempt (from 1): one poll
// interval, doubling with each failure, at most 10 minutes.
base::Duration RetryDelay(std::uint32_t failures, base::Duration pollInterval);

// The change guard of the backing loop, in exact integer arithmetic.
enum class GuardVerdict { kAccept, kAcceptWithWarning, kReject };
struct GuardResult {
    GuardVerdict verdict;
    base::BigInt maxDelta;  // meaningful when the guard applied
};
GuardResult CheckBackingChange(const std::optional<base::BigInt>& last,
                               const base::BigInt& total,
                               std::uint64_t maxChangePct);

}  // namespace watcher
