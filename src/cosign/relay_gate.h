#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "cosign/coordinator.h"
#include "watcher/ports.h"

namespace cosign {

// The loops' relay ports in threshold mode: a deposit goes out from the leader of the session
// that signed it, and every node that sends one announces its hash. The k-th node after the
// leader (mod n) stands by for k grace periods after the signature, and sends the deposit itself
// only when no announced transaction checks out and the contract does not record it minted, so
// that a failed leader is replaced by one node, not by all. Standing by never holds up the loop:
// with a ledger the deposit is deferred (watcher::ErrDeferred) and asked about again at the next
// poll; without one the gate's own task sends it when its time comes. Backing attestations pass
// straight through: only the backing leader has them signed.
//
// Any peer may lie, so an announcement is only a hint: a node takes an announced transaction in
// place of its own (and its ledger follows that one's receipt) only after it read it from the
// destination itself and found it the deposit's own call (to the contract the relay sends to,
// mintDeposit with exactly this deposit and a signature the group made of its digest). Until one
// does, announcements stop no node whose turn came, the leader included; before it sends, a
// node asks the contract whether the deposit is minted (when the inner port can read that
// record) and sends nothing when it is.
//
// "cosign: deposit minted already by another co-signer's transaction"
extern const base::Error ErrMintedElsewhere;
// "cosign: deposit left to the session's leader"
extern const base::Error ErrStandingBy;

class RelayGate final : public watcher::Submitter, public watcher::TxSender {
public:
    // inner is both ports of the node's own relay; its DepositMinted answers the contract's
    // record.
    template <typename Port>
    RelayGate(std::shared_ptr<Port> inner, std::shared_ptr<Coordinator> coord, base::Duration grace)
        : submit_(inner), send_(inner), coord_(std::move(coord)), grace_(grace) {}
    // Ends the standby task; the deposits it still holds are not sent.
    ~RelayGate() override;
    RelayGate(const RelayGate&) = delete;
    RelayGate& operator=(const RelayGate&) = delete;

    // Deposits the standby task holds, waiting for their time or being sent.
    std::size_t StandingBy();

    base::Result<std::string> SubmitDeposit(const base::Context& ctx,
                                            std::uint64_t srcChainID,
                                            std::uint64_t nonce,
                                            const base::Address& recipient,
                                            const base::BigInt& amount,
                                            base::ByteView sig) override;
    base::Result<std::string> SubmitBacking(const base::Context& ctx,
                                            std::uint64_t srcChainID,
                                            const base::BigInt& totalBacking,
                                            std::uint64_t timestamp,
                                            base::ByteView sig) override {
        return submit_->SubmitBacking(ctx, srcChainID, totalBacking, timestamp, sig);
    }
    base::Result<relay::BuiltTx> BuildDeposit(const base::Context& ctx,
                                              std::uint64_t srcChainID,
                                              std::uint64_t nonce,
                                              const base::Address& recipient,
                                              const base::BigInt& amount,
                                              base::ByteView sig,
                                              const relay::TxPricing& pricing) override;
    base::Result<relay::BuiltTx> BuildBacking(const base::Context& ctx,
                                              std::uint64_t srcChainID,
                                              const base::BigInt& totalBacking,
                                              std::uint64_t timestamp,
                                              base::ByteView sig,
                                              const relay::TxPricing& pricing) override {
        return send_->BuildBacking(ctx, srcChainID, totalBacking, timestamp, sig, pricing);
    }
    relay::SendResult Send(const base::Context& ctx, const relay::BuiltTx& tx) override;
    // A followed transaction without a receipt stands for another announced for the deposit (its
    // sender's replacement at a higher price), when that one checks out and has a receipt of
    // status 1.
    base::Result<std::optional<relay::ReceiptOutcome>> Receipt(const base::Context& ctx,
                                                               const std::string& hash) override;
    void ResyncNonce() override { send_->ResyncNonce(); }
    base::Result<base::BigInt> GasPrice(const base::Context& ctx) override {
        return send_->GasPrice(ctx);
    }
    base::Result<std::uint64_t> ConfirmedNonce(const base::Context& ctx) override {
        return send_->ConfirmedNonce(ctx);
    }
    // This node's own transaction's receipt with its block; else Receipt's, without one.
    base::Result<std::optional<relay::BlockReceipt>> ReceiptInBlock(
        const base::Context& ctx, const std::string& hash) override {
        auto own = send_->ReceiptInBlock(ctx, hash);
        if (!own || *own) return own;
        return TxSender::ReceiptInBlock(ctx, hash);
    }
    base::Result<std::uint64_t> HeadBlock(const base::Context& ctx) override {
        return send_->HeadBlock(ctx);
    }
    base::Result<bool> DepositMinted(const base::Context& ctx,
                                     std::uint64_t srcChainID,
                                     std::uint64_t nonce) override {
        return send_->DepositMinted(ctx, srcChainID, nonce);
    }
    base::Result<std::optional<relay::ChainTx>> TransactionByHash(
        const base::Context& ctx, const std::string& hash) override {
        return send_->TransactionByHash(ctx, hash);
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Deposit {
        std::uint64_t SrcChainID = 0;
        std::uint64_t Nonce = 0;
        base::Address Recipient{};
        base::BigInt Amount;
        bool operator==(const Deposit& o) const {
            return SrcChainID == o.SrcChainID && Nonce == o.Nonce && Recipient == o.Recipient &&
                   Amount == o.Amount;
        }
    };
    struct Waiting {
        Deposit D;
        base::Bytes Sig;
        Clock::time_point Due;
    };
    // What this node does with a deposit now.
    struct Verdict {
        std::optional<std::string> Announced;       // another node's, checked: take it
        std::optional<Clock::time_point> WaitTill;  // standing by until then
        int Leader = -1;
    };
    // Never waits. ErrMintedElsewhere when none was announced but the contract records the
    // deposit minted; nothing in the verdict when this node is to send it now.
    base::Result<Verdict> decide(const base::Context& ctx, const Deposit& d);
    // The first announcement of the deposit that checks out, read from the destination.
    std::optional<std::string> checkedAnnouncement(const base::Context& ctx, const Deposit& d);
    // Whether hash names the deposit's own call on the destination (the class comment's checks).
    bool checks(const base::Context& ctx, const Deposit& d, const std::string& hash);
    base::Error deferred(const Deposit& d, const Verdict& v);
    void standBy(Waiting w);
    void standbyLoop();
    void sendLate(const Waiting& w);

    std::shared_ptr<watcher::Submitter> submit_;
    std::shared_ptr<watcher::TxSender> send_;
    std::shared_ptr<Coordinator> coord_;
    base::Duration grace_;
    std::mutex mu_;
    std::map<std::string, Relayed> built_;  // transaction hash → its deposit
    // Announced transactions that checked out → their deposits, oldest first in the order.
    std::map<std::string, Deposit> checked_;
    std::deque<std::string> checkedOrder_;
    // Another node's transactions this node's ledger follows → their deposits: one deposit
    // per hash.
    std::map<std::string, Deposit> followed_;
    std::deque<std::string> followedOrder_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> told_;  // deferrals said once
    // The standby task, started with the first deposit it holds.
    std::condition_variable cv_;
    std::vector<Waiting> waiting_;
    std::thread standby_;
    base::Context stop_;
    bool sending_ = false;
    bool stopping_ = false;
};

}  // namespace cosign
