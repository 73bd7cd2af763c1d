#include "cosign/relay_gate.h"

#include <algorithm>

#include "base/log.h"
#include "crypto/crypto.h"
#include "relay/calldata.h"

namespace cosign {

const base::Error ErrMintedElsewhere =
    base::Error::Sentinel("cosign: deposit minted already by another co-signer's transaction",
                          watcher::ErrMintedElsewhere);
const base::Error ErrStandingBy =
    base::Error::Sentinel("cosign: deposit left to the session's leader", watcher::ErrDeferred);

namespace {

// Deposits the standby task holds at most; past it a deposit goes out at once (the contract
// refuses a copy).
constexpr std::size_t kMaxWaiting = 4096;
// Checked and followed transactions remembered, at most; the oldest go first.
constexpr std::size_t kMaxChecked = 4096;

// Where mintDeposit's call data holds the signature: after the selector, four words, the
// offset word and the length word.
constexpr std::size_t kSigOffset = 4 + 6 * 32;

template <typename Map>
void remember(Map& m,
              std::deque<std::string>& order,
              const std::string& hash,
              typename Map::mapped_type v) {
    if (m.insert_or_assign(hash, std::move(v)).second) order.push_back(hash);
    while (order.size() > kMaxChecked) {
        m.erase(order.front());
        order.pop_front();
    }
}

}  // namespace

RelayGate::~RelayGate() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    stop_.Cancel();
    cv_.notify_all();
    if (standby_.joinable()) standby_.join();
}

std::size_t RelayGate::StandingBy() {
    std::lock_guard lock(mu_);
    return waiting_.size() + (sending_ ? 1 : 0);
}

base::Result<RelayGate::Verdict> RelayGate::decide(const base::Context& ctx, const Deposit& d) {
    // Taken whatever the rank once it checks out: the nodes may have finished different sessions
    // of the digest, with different leaders.
    if (auto tx = checkedAnnouncement(ctx, d)) {
        base::Logf("cosign: deposit nonce={} sent by another co-signer tx={}", d.Nonce, *tx);
        return Verdict{tx, std::nullopt, -1};
    }
    const auto turn = coord_->TurnOf(DepositDigest(d.SrcChainID, d.Nonce, d.Recipient, d.Amount));
    const auto due = turn.Signed + turn.Rank * std::chrono::duration_cast<Clock::duration>(grace_);
    if (turn.Rank != 0 && Clock::now() < due) return Verdict{std::nullopt, due, turn.Leader};
    // The announcement may be lost or late while the deposit is mined: the contract's record
    // decides. Without an answer the deposit goes out; the contract refuses a copy.
    auto minted = send_->DepositMinted(ctx, d.SrcChainID, d.Nonce);
    if (minted && *minted) {
        return base::Fail(base::Wrapf(ErrMintedElsewhere, "cosign: deposit nonce={}", d.Nonce));
    }
    if (!minted && !minted.error().Is(watcher::ErrCannotRead)) {
        base::Logf("cosign: deposit nonce={}: the contract's record is unknown: {}", d.Nonce,
                   minted.error());
    }
    if (turn.Rank != 0 && !ctx.Canceled()) {
        base::Logf(
            "cosign: no transaction from party {}, the session's leader, for deposit nonce={} "
            "within {}; sending it from this node",
            turn.Leader, d.Nonce, base::FormatDuration(turn.Rank * grace_));
    }
    return Verdict{};
}

std::optional<std::string> RelayGate::checkedAnnouncement(const base::Context& ctx,
                                                          const Deposit& d) {
    for (const std::string& hash : coord_->AnnouncedTxs(d.SrcChainID, d.Nonce)) {
        if (checks(ctx, d, hash)) return hash;
    }
    return std::nullopt;
}

bool RelayGate::checks(const base::Context& ctx, const Deposit& d, const std::string& hash) {
    {
        std::lock_guard lock(mu_);
        if (auto it = checked_.find(hash); it != checked_.end()) {
            return it->second == d;
        }
    }
    // Unknown to the destination or unreadable: still only a hint, asked about again later.
    auto tx = send_->TransactionByHash(ctx, hash);
    if (!tx || !*tx || !(*tx)->ToContract) return false;
    const base::Bytes& input = (*tx)->Input;
    if (input.size() < kSigOffset + crypto::kSignatureLength) return false;
    const base::ByteView sig(input.data() + kSigOffset, crypto::kSignatureLength);
    if (relay::DepositCalldata(d.SrcChainID, d.Nonce, d.Recipient, d.Amount, sig) != input) {
        return false;
    }
    if (!coord_->VerifiesAttestation(DepositDigest(d.SrcChainID, d.Nonce, d.Recipient, d.Amount),
                                     sig)) {
        return false;
    }
    std::lock_guard lock(mu_);
    remember(checked_, checkedOrder_, hash, d);
    return true;
}

base::Error RelayGate::deferred(const Deposit& d, const Verdict& v) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::max(*v.WaitTill - Clock::now(), Clock::duration::zero()));
    bool first = false;
    {
        std::lock_guard lock(mu_);
        if (told_.size() > kMaxWaiting) told_.clear();
        first = told_.insert({d.SrcChainID, d.Nonce}).second;
    }
    if (first) {
        base::Logf(
            "cosign: deposit nonce={} is party {}'s to send; this node sends it in {} unless "
            "that transaction is announced or the deposit is minted",
            d.Nonce, v.Leader, base::FormatDuration(left));
    }
    return base::Wrapf(ErrStandingBy, "cosign: deposit nonce={} (party {} sends it)", d.Nonce,
                       v.Leader);
}

base::Result<std::string> RelayGate::SubmitDeposit(const base::Context& ctx,
                                                   std::uint64_t srcChainID,
                                                   std::uint64_t nonce,
                                                   const base::Address& recipient,
                                                   const base::BigInt& amount,
                                                   base::ByteView sig) {
    const Deposit d{srcChainID, nonce, recipient, amount};
    auto v = decide(ctx, d);
    if (!v) return base::Fail(std::move(v.error()));
    if (v->Announced) return *v->Announced;
    if (v->WaitTill && StandingBy() < kMaxWaiting) {
        // Nothing keeps the deposit but this gate: its own task sends it when its time comes.
        standBy(Waiting{d, base::Bytes(sig.begin(), sig.end()), *v->WaitTill});
        return base::Fail(deferred(d, *v));
    }
    auto sent = submit_->SubmitDeposit(ctx, srcChainID, nonce, recipient, amount, sig);
    if (sent) {
        coord_->AnnounceRelayed(DepositDigest(srcChainID, nonce, recipient, amount), srcChainID,
                                nonce, *sent);
    }
    return sent;
}

void RelayGate::standBy(Waiting w) {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    waiting_.push_back(std::move(w));
    if (!standby_.joinable()) standby_ = std::thread([this] { standbyLoop(); });
    cv_.notify_all();
}

void RelayGate::standbyLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        auto next =
            std::min_element(waiting_.begin(), waiting_.end(),
                             [](const Waiting& a, const Waiting& b) { return a.Due < b.Due; });
        if (next == waiting_.end()) {
            cv_.wait(lock);
            continue;
        }
        // A copy: the wait lets standBy grow waiting_, which may move its elements.
        if (const Clock::time_point due = next->Due; Clock::now() < due) {
            cv_.wait_until(lock, due);
            continue;
        }
        Waiting w = std::move(*next);
        waiting_.erase(next);
        sending_ = true;
        lock.unlock();
        sendLate(w);
        lock.lock();
        sending_ = false;
    }
}

void RelayGate::sendLate(const Waiting& w) {
    auto v = decide(stop_, w.D);
    if (!v) {
        base::Logf("cosign: deposit nonce={} not sent: {}", w.D.Nonce, v.error());
        return;
    }
    if (v->Announced || stop_.Canceled()) return;
    if (v->WaitTill) {
        // The turn moved on while the deposit waited: it waits again, and is sent only after
        // the contract's record is read once more.
        standBy(Waiting{w.D, w.Sig, *v->WaitTill});
        return;
    }
    auto sent =
        submit_->SubmitDeposit(stop_, w.D.SrcChainID, w.D.Nonce, w.D.Recipient, w.D.Amount, w.Sig);
    if (!sent) {
        base::Logf("cosign: deposit error nonce={}: {}", w.D.Nonce, sent.error());
        return;
    }
    base::Logf("cosign: deposit relayed nonce={} tx={}", w.D.Nonce, *sent);
    coord_->AnnounceRelayed(DepositDigest(w.D.SrcChainID, w.D.Nonce, w.D.Recipient, w.D.Amount),
                            w.D.SrcChainID, w.D.Nonce, *sent);
}

base::Result<relay::BuiltTx> RelayGate::BuildDeposit(const base::Context& ctx,
                                                     std::uint64_t srcChainID,
                                                     std::uint64_t nonce,
                                                     const base::Address& recipient,
                                                     const base::BigInt& amount,
                                                     base::ByteView sig,
                                                     const relay::TxPricing& pricing) {
    const Deposit d{srcChainID, nonce, recipient, amount};
    if (!pricing.ReplaceNonce) {
        // Nothing to sign or send for an announced one: the ledger records the leader's
        // transaction and follows its receipt. Standing by, the ledger keeps it pending.
        auto v = decide(ctx, d);
        if (!v) return base::Fail(std::move(v.error()));
        if (v->Announced) {
            relay::BuiltTx announced;
            announced.Hash = *v->Announced;
            std::lock_guard lock(mu_);
            // The ledger keys transactions by hash: one hash never stands for two deposits.
            if (auto it = followed_.find(announced.Hash);
                it != followed_.end() && !(it->second == d)) {
                return base::Failf("cosign: deposit nonce={}: tx={} is followed for another", nonce,
                                   announced.Hash);
            }
            remember(followed_, followedOrder_, announced.Hash, d);
            return announced;
        }
        if (v->WaitTill) return base::Fail(deferred(d, *v));
    }
    auto built = send_->BuildDeposit(ctx, srcChainID, nonce, recipient, amount, sig, pricing);
    if (built) {
        std::lock_guard lock(mu_);
        built_[built->Hash] =
            Relayed{DepositDigest(srcChainID, nonce, recipient, amount), srcChainID, nonce, {}};
    }
    return built;
}

base::Result<std::optional<relay::ReceiptOutcome>> RelayGate::Receipt(const base::Context& ctx,
                                                                      const std::string& hash) {
    auto r = send_->Receipt(ctx, hash);
    if (!r || *r) return r;
    std::optional<Deposit> deposit;
    {
        std::lock_guard lock(mu_);
        if (auto it = followed_.find(hash); it != followed_.end()) deposit = it->second;
    }
    if (!deposit) return r;
    for (const std::string& other : coord_->AnnouncedTxs(deposit->SrcChainID, deposit->Nonce)) {
        if (other == hash || !checks(ctx, *deposit, other)) continue;
        auto replaced = send_->Receipt(ctx, other);
        if (!replaced || *replaced != relay::ReceiptOutcome::kSucceeded) continue;
        base::Logf(
            "cosign: deposit nonce={} tx={} was replaced by its sender with tx={}, which has "
            "its receipt",
            deposit->Nonce, hash, other);
        return replaced;
    }
    return r;
}

relay::SendResult RelayGate::Send(const base::Context& ctx, const relay::BuiltTx& tx) {
    if (tx.Signed.empty()) return relay::SendResult{};  // the leader's, sent already
    std::optional<Relayed> deposit;
    {
        std::lock_guard lock(mu_);
        if (auto it = built_.find(tx.Hash); it != built_.end()) {
            deposit = it->second;
            built_.erase(it);
        }
    }
    // A build may lie long before its send (the others of the poll are built in between):
    // the deposit may have been minted meanwhile by another node's transaction.
    if (deposit) {
        auto minted = send_->DepositMinted(ctx, deposit->SrcChainID, deposit->Nonce);
        if (minted && *minted) {
            send_->ResyncNonce();  // the nonce the build took stays unused
            return relay::SendResult{
                relay::SendAnswer::kRefused,
                base::Wrapf(ErrMintedElsewhere, "cosign: deposit nonce={}", deposit->Nonce)};
        }
    }
    relay::SendResult r = send_->Send(ctx, tx);
    if (deposit && r.Answer == relay::SendAnswer::kAccepted) {
        coord_->AnnounceRelayed(deposit->Digest, deposit->SrcChainID, deposit->Nonce, tx.Hash);
    }
    return r;
}

}  // namespace cosign
