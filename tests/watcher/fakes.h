#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "plugins/plugin.h"
#include "watcher/ports.h"
#include "watcher/watcher.h"

namespace watcher::testing {

inline plugins::DepositEvent Deposit(std::uint64_t height, std::uint64_t nonce, int amount = 100) {
    plugins::DepositEvent e;
    e.SrcChainID = 1330663759;
    e.Nonce = nonce;
    e.Recipient.fill(static_cast<std::uint8_t>(nonce));
    e.Amount = base::BigInt(amount);
    e.TxID = "tx" + std::to_string(nonce);
    e.BlockHeight = height;
    return e;
}

// A plugin whose answers are scripted call by call. Once the script runs out, a poll finds
// nothing new and a backing query repeats its last answer.
class FakePlugin : public plugins::ChainPlugin {
public:
    std::uint64_t ChainID() const override { return 1330663759; }
    std::string Name() const override { return "opnet"; }

    base::Result<plugins::PollResult> PollDeposits(const base::Context&,
                                                   std::uint64_t fromPos) const override {
        int running = ++running_;
        if (running > 1) overlapped_ = true;
        std::unique_lock lock(mu_);
        fromPositions_.push_back(fromPos);
        pollStarts_.push_back(std::chrono::steady_clock::now());
        auto answer = polls_.empty()
                          ? base::Result<plugins::PollResult>(plugins::PollResult{{}, fromPos})
                          : polls_.front();
        if (!polls_.empty()) polls_.pop_front();
        auto delay = pollDelay_;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        pollEnds_.push_back(std::chrono::steady_clock::now());
        --running_;
        return answer;
    }

    base::Result<base::BigInt> QueryBacking(const base::Context&) const override {
        std::lock_guard lock(mu_);
        ++backingQueries_;
        backingTimes_.push_back(std::chrono::steady_clock::now());
        if (!backing_.empty()) {
            lastBackingAnswer_ = backing_.front();
            backing_.pop_front();
        }
        auto answer = lastBackingAnswer_;
        return answer;
    }

    void ScriptPoll(base::Result<plugins::PollResult> r) {
        std::lock_guard lock(mu_);
        polls_.push_back(std::move(r));
    }
    void ScriptBacking(base::Result<base::BigInt> r) {
        std::lock_guard lock(mu_);
        backing_.push_back(std::move(r));
    }
    void SetPollDelay(std::chrono::milliseconds d) {
        std::lock_guard lock(mu_);
        pollDelay_ = d;
    }
    std::vector<std::uint64_t> FromPositions() const {
        std::lock_guard lock(mu_);
        return fromPositions_;
    }
    std::vector<std::chrono::steady_clock::time_point> PollStarts() const {
        std::lock_guard lock(mu_);
        return pollStarts_;
    }
    std::vector<std::chrono::steady_clock::time_point> PollEnds() const {
        std::lock_guard lock(mu_);
        return pollEnds_;
    }
    int BackingQueries() const {
        std::lock_guard lock(mu_);
        return backingQueries_;
    }
    std::vector<std::chrono::steady_clock::time_point> BackingTimes() const {
        std::lock_guard lock(mu_);
        return backingTimes_;
    }
    bool Overlapped() const { return overlapped_; }

private:
    mutable std::mutex mu_;
    mutable std::deque<base::Result<plugins::PollResult>> polls_;
    mutable std::deque<base::Result<base::BigInt>> backing_;
    mutable base::Result<base::BigInt> lastBackingAnswer_{base::BigInt(0)};
    mutable std::vector<std::chrono::steady_clock::time_point> backingTimes_;
    std::chrono::milliseconds pollDelay_{0};
    mutable std::vector<std::uint64_t> fromPositions_;
    mutable std::vector<std::chrono::steady_clock::time_point> pollStarts_, pollEnds_;
    mutable int backingQueries_ = 0;
    mutable std::atomic<int> running_{0};
    mutable std::atomic<bool> overlapped_{false};
};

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
        return failNonces_.count(c.nonceOrTimestamp) != 0;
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
    bool failBacking_ = false;
};

// Signs with a recognisable byte string; fails the nonces it is told to.
class FakeSigner : public AttestationSigner, public CallRecorder<SignCall> {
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

// Answers with a transaction hash naming the call; fails the nonces it is told to. As the
// durable loops' sender, a build counts as the call (a failed one refuses with the same error),
// every send is accepted, and no receipt ever comes.
class FakeRelay : public Submitter, public TxSender, public CallRecorder<SubmitCall> {
public:
    base::Result<std::string> SubmitDeposit(const base::Context&,
                                            std::uint64_t srcChainID,
                                            std::uint64_t nonce,
                                            const base::Address&,
                                            const base::BigInt& amount,
                                            base::ByteView sig) override {
        if (recordDeposit({srcChainID, nonce, amount, base::Bytes(sig.begin(), sig.end())}))
            return base::Failf("relay send tx: rpc error -32000: nope");
        return "0xdep" + std::to_string(nonce);
    }
    base::Result<std::string> SubmitBacking(const base::Context&,
                                            std::uint64_t srcChainID,
                                            const base::BigInt& total,
                                            std::uint64_t timestamp,
                                            base::ByteView sig) override {
        if (recordBacking({srcChainID, timestamp, total, base::Bytes(sig.begin(), sig.end())}))
            return base::Failf("relay send tx: rpc error -32000: nope");
        return "0xback" + total.str();
    }

    base::Result<relay::BuiltTx> BuildDeposit(const base::Context& ctx,
                                              std::uint64_t srcChainID,
                                              std::uint64_t nonce,
                                              const base::Address& recipient,
                                              const base::BigInt& amount,
                                              base::ByteView sig,
                                              const relay::TxPricing&) override {
        auto hash = SubmitDeposit(ctx, srcChainID, nonce, recipient, amount, sig);
        if (!hash) return base::Fail(std::move(hash.error()));
        return built(*hash, relay::Call::kMintDeposit);
    }
    base::Result<relay::BuiltTx> BuildBacking(const base::Context& ctx,
                                              std::uint64_t srcChainID,
                                              const base::BigInt& total,
                                              std::uint64_t timestamp,
                                              base::ByteView sig,
                                              const relay::TxPricing&) override {
        auto hash = SubmitBacking(ctx, srcChainID, total, timestamp, sig);
        if (!hash) return base::Fail(std::move(hash.error()));
        return built(*hash, relay::Call::kUpdateBacking);
    }
    relay::SendResult Send(const base::Context&, const relay::BuiltTx&) override { return {}; }
    base::Result<std::optional<relay::ReceiptOutcome>> Receipt(const base::Context&,
                                                               const std::string&) override {
        return std::optional<relay::ReceiptOutcome>();
    }
    void ResyncNonce() override {}

private:
    // Hashes stay unique across builds of one call: the ledger keys transactions by hash.
    relay::BuiltTx built(const std::string& hash, relay::Call call) {
        std::lock_guard lock(mu_);
        const std::uint64_t n = builds_++;
        std::string h = hashes_.insert(hash).second ? hash : hash + "-" + std::to_string(n);
        return relay::BuiltTx{{0x01}, std::move(h), n, base::BigInt(1), call};
    }

    std::mutex mu_;
    std::uint64_t builds_ = 0;  // under mu_, and the hashes built so far
    std::set<std::string> hashes_;
};

// Durable mode over state, sending through sender, with every other setting at its default.
inline Durable DurableOf(std::shared_ptr<DeliveryState> state, std::shared_ptr<TxSender> sender) {
    Durable d;
    d.State = std::move(state);
    d.Sender = std::move(sender);
    return d;
}

}  // namespace watcher::testing
