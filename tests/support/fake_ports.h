#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "relay/relay.h"
#include "watcher/ports.h"

namespace support {

// A signer's call as the fake saw it.
struct SignCall {
    std::uint64_t chainID;
    std::uint64_t nonceOrTimestamp;
    base::BigInt amount;
};

// A relay's call as the fake saw it.
struct SubmitCall {
    std::uint64_t chainID;
    std::uint64_t nonceOrTimestamp;
    base::BigInt amount;
    base::Bytes sig;
};

// The calls a fake signer or relay saw, and the ones it is told to fail. Safe from any thread.
template <class Call>
class CallRecorder {
public:
    void FailNonce(std::uint64_t n) {
        std::lock_guard lock(mu_);
        failNonces_.insert(n);
    }
    void HealNonce(std::uint64_t n) {
        std::lock_guard lock(mu_);
        failNonces_.erase(n);
    }
    // Every deposit fails from now on, whatever its nonce.
    void FailDeposits() {
        std::lock_guard lock(mu_);
        failDeposits_ = true;
    }
    void FailBacking(bool f) {
        std::lock_guard lock(mu_);
        failBacking_ = f;
    }
    std::vector<Call> Deposits() const {
        std::lock_guard lock(mu_);
        return deposits_;
    }
    std::vector<Call> Backings() const {
        std::lock_guard lock(mu_);
        return backings_;
    }

protected:
    // Each records a call and tells whether it is one to fail.
    bool recordDeposit(const Call& c) const {
        std::lock_guard lock(mu_);
        deposits_.push_back(c);
        return failDeposits_ || failNonces_.count(c.nonceOrTimestamp) != 0;
    }
    bool recordBacking(const Call& c) const {
        std::lock_guard lock(mu_);
        backings_.push_back(c);
        return failBacking_;
    }

private:
    mutable std::mutex mu_;
    mutable std::vector<Call> deposits_, backings_;
    std::set<std::uint64_t> failNonces_;
    bool failDeposits_ = false;
    bool failBacking_ = false;
};

// Signs with a recognisable byte string; fails the nonces it is told to.
class FakeSigner : public watcher::AttestationSigner, public CallRecorder<SignCall> {
public:
    base::Result<base::Bytes> SignDeposit(std::uint64_t srcChainID,
                                          std::uint64_t nonce,
                                          const base::Address&,
                                          const base::BigInt& amount) const override {
        if (recordDeposit({srcChainID, nonce, amount})) return base::Failf("signer: sign: boom");
        return base::Bytes{0xd0, static_cast<std::uint8_t>(nonce)};
    }
    base::Result<base::Bytes> SignBacking(std::uint64_t srcChainID,
                                          const base::BigInt& total,
                                          std::uint64_t timestamp) const override {
        if (recordBacking({srcChainID, timestamp, total})) return base::Failf("signer: sign: boom");
        return base::Bytes{0xba};
    }
};

// The loops' relay ports. On its own it answers with a transaction hash naming the call and
// ending in its tag; over a real relay it passes every call on. Either way it records the
// calls, fails the nonces it is told to (a build counts as the call and refuses with the same
// error), and puts in the answers scripted for a deposit: a build refused, a send refused. On
// its own every send is accepted and a receipt comes only for the hashes told mined. Safe from
// any thread.
class FakeRelay : public watcher::Submitter,
                  public watcher::TxSender,
                  public CallRecorder<SubmitCall> {
public:
    explicit FakeRelay(std::string tag = "") : tag_(std::move(tag)) {}
    explicit FakeRelay(std::unique_ptr<relay::Relay> real) : real_(std::move(real)) {}

    base::Result<std::string> SubmitDeposit(const base::Context& ctx,
                                            std::uint64_t srcChainID,
                                            std::uint64_t nonce,
                                            const base::Address& recipient,
                                            const base::BigInt& amount,
                                            base::ByteView sig) override {
        ++sends_;
        if (recordDeposit({srcChainID, nonce, amount, base::Bytes(sig.begin(), sig.end())}))
            return refusal();
        if (real_) return real_->SubmitDeposit(ctx, srcChainID, nonce, recipient, amount, sig);
        return "0xdep" + std::to_string(nonce) + tag_;
    }
    base::Result<std::string> SubmitBacking(const base::Context& ctx,
                                            std::uint64_t srcChainID,
                                            const base::BigInt& total,
                                            std::uint64_t timestamp,
                                            base::ByteView sig) override {
        ++sends_;
        if (recordBacking({srcChainID, timestamp, total, base::Bytes(sig.begin(), sig.end())}))
            return refusal();
        if (real_) return real_->SubmitBacking(ctx, srcChainID, total, timestamp, sig);
        return "0xback" + total.str() + tag_;
    }

    base::Result<relay::BuiltTx> BuildDeposit(const base::Context& ctx,
                                              std::uint64_t srcChainID,
                                              std::uint64_t nonce,
                                              const base::Address& recipient,
                                              const base::BigInt& amount,
                                              base::ByteView sig,
                                              const relay::TxPricing& pricing) override {
        if (auto answer = scripted(buildAnswers_, nonce)) return base::Fail(std::move(*answer));
        if (recordDeposit({srcChainID, nonce, amount, base::Bytes(sig.begin(), sig.end())}))
            return refusal();
        auto tx = real_
                      ? real_->BuildDeposit(ctx, srcChainID, nonce, recipient, amount, sig, pricing)
                      : built("0xdep" + std::to_string(nonce) + tag_, relay::Call::kMintDeposit);
        if (tx) {
            std::lock_guard lock(mu_);
            depositOf_[tx->Hash] = nonce;
        }
        return tx;
    }
    base::Result<relay::BuiltTx> BuildBacking(const base::Context& ctx,
                                              std::uint64_t srcChainID,
                                              const base::BigInt& total,
                                              std::uint64_t timestamp,
                                              base::ByteView sig,
                                              const relay::TxPricing& pricing) override {
        if (recordBacking({srcChainID, timestamp, total, base::Bytes(sig.begin(), sig.end())}))
            return refusal();
        if (real_) return real_->BuildBacking(ctx, srcChainID, total, timestamp, sig, pricing);
        return built("0xback" + total.str() + tag_, relay::Call::kUpdateBacking);
    }
    relay::SendResult Send(const base::Context& ctx, const relay::BuiltTx& tx) override {
        ++sends_;
        std::optional<base::Error> refused;
        {
            std::lock_guard lock(mu_);
            if (auto d = depositOf_.find(tx.Hash); d != depositOf_.end()) {
                if (auto it = sendAnswers_.find(d->second); it != sendAnswers_.end())
                    refused = it->second;
            }
        }
        if (refused) {
            ResyncNonce();
            return {relay::SendAnswer::kRefused, std::move(*refused)};
        }
        return real_ ? real_->Send(ctx, tx) : relay::SendResult{};
    }
    base::Result<std::optional<relay::ReceiptOutcome>> Receipt(const base::Context& ctx,
                                                               const std::string& hash) override {
        {
            std::lock_guard lock(mu_);
            if (mined_.contains(hash)) return relay::ReceiptOutcome::kSucceeded;
        }
        if (real_) return real_->Receipt(ctx, hash);
        return std::optional<relay::ReceiptOutcome>();
    }
    void ResyncNonce() override {
        if (real_) real_->ResyncNonce();
    }
    base::Result<base::BigInt> GasPrice(const base::Context& ctx) override {
        if (real_) return real_->GasPrice(ctx);
        return base::BigInt(1);
    }
    // The contract's record of the deposit, as a co-signer's gate reads it before a send.
    // The record given by SetMinted, else the real relay's, else not minted.
    base::Result<bool> DepositMinted(const base::Context& ctx,
                                     std::uint64_t srcChainID,
                                     std::uint64_t nonce) override {
        {
            std::lock_guard lock(mu_);
            if (minted_) return *minted_;
        }
        if (real_) return real_->DepositMinted(ctx, srcChainID, nonce);
        return false;
    }
    base::Result<std::uint64_t> ConfirmedNonce(const base::Context& ctx) override {
        if (real_) return real_->ConfirmedNonce(ctx);
        return base::Fail(watcher::ErrCannotRead);
    }
    base::Result<std::optional<relay::BlockReceipt>> ReceiptInBlock(
        const base::Context& ctx, const std::string& hash) override {
        if (!real_) return TxSender::ReceiptInBlock(ctx, hash);
        {
            std::lock_guard lock(mu_);
            if (mined_.contains(hash))
                return std::optional<relay::BlockReceipt>(
                    relay::BlockReceipt{relay::ReceiptOutcome::kSucceeded, std::nullopt});
        }
        return real_->ReceiptInBlock(ctx, hash);
    }
    base::Result<std::uint64_t> HeadBlock(const base::Context& ctx) override {
        if (real_) return real_->HeadBlock(ctx);
        return base::Fail(watcher::ErrCannotRead);
    }

    // The next builds of the deposit with nonce fail with err.
    void AnswerBuild(std::uint64_t nonce, base::Error err) {
        std::lock_guard lock(mu_);
        buildAnswers_.insert_or_assign(nonce, std::move(err));
    }
    // The next sends of a built transaction of the deposit with nonce are refused with err.
    void RefuseSend(std::uint64_t nonce, base::Error err) {
        std::lock_guard lock(mu_);
        sendAnswers_.insert_or_assign(nonce, std::move(err));
    }
    void ClearAnswers() {
        std::lock_guard lock(mu_);
        buildAnswers_.clear();
        sendAnswers_.clear();
    }
    // A receipt of status 1 comes for hash from now on.
    void Mine(const std::string& hash) {
        std::lock_guard lock(mu_);
        mined_.insert(hash);
    }
    void SetMinted(base::Result<bool> minted) {
        std::lock_guard lock(mu_);
        minted_ = std::move(minted);
    }
    // The submissions and sends so far, failed ones included; builds are not counted.
    int Sends() const { return sends_.load(); }

private:
    static std::unexpected<base::Error> refusal() {
        return base::Failf("relay send tx: rpc error -32000: nope");
    }
    std::optional<base::Error> scripted(const std::map<std::uint64_t, base::Error>& answers,
                                        std::uint64_t nonce) const {
        std::lock_guard lock(mu_);
        auto it = answers.find(nonce);
        return it == answers.end() ? std::nullopt : std::optional<base::Error>(it->second);
    }
    // Hashes stay unique across builds of one call: the ledger keys transactions by hash.
    relay::BuiltTx built(const std::string& hash, relay::Call call) {
        std::lock_guard lock(mu_);
        const std::uint64_t n = builds_++;
        std::string h = hashes_.insert(hash).second ? hash : hash + "-" + std::to_string(n);
        return relay::BuiltTx{{0x01}, std::move(h), n, base::BigInt(1), call};
    }

    const std::string tag_;
    const std::shared_ptr<relay::Relay> real_;  // none: answers of its own
    std::atomic<int> sends_{0};
    mutable std::mutex mu_;
    std::uint64_t builds_ = 0;  // under mu_, as all below
    std::set<std::string> hashes_;
    std::map<std::string, std::uint64_t> depositOf_;  // the nonce of each deposit built
    std::map<std::uint64_t, base::Error> buildAnswers_, sendAnswers_;
    std::set<std::string> mined_;
    std::optional<base::Result<bool>> minted_;  // none: the real relay's, else not minted
};

}  // namespace support
