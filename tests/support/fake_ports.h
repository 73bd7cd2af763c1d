#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "crypto/keccak.h"
#include "relay/calldata.h"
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

// The destination several fake relays share: the transactions sent through them, and those a
// test puts there, by hash. Each is mined at once unless the chain holds them; the contract at
// kContract mints a deposit at its first mined mintDeposit call and reverts every later copy
// (it checks no signature). Safe from any thread.
class FakeChain {
public:
    static constexpr base::Address kContract{0xc0, 0x27};

    // A hash of the destination's form ("0x" and 64 hex digits) that name stands for.
    static std::string HashOf(std::string_view name) {
        const base::ByteView bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
        const base::Hash32 h = crypto::Keccak256({bytes});
        return "0x" + base::HexEncode(h);
    }
    // From now on transactions wait for Mine (true) or are mined as they come (false).
    void Hold(bool held) {
        std::lock_guard lock(mu_);
        held_ = held;
    }
    void Put(const std::string& hash, const base::Address& to, base::Bytes input) {
        std::lock_guard lock(mu_);
        auto& tx = txs_[hash];
        tx = Tx{to, std::move(input), std::nullopt};
        if (!held_) mine(tx);
    }
    void Mine(const std::string& hash) {
        std::lock_guard lock(mu_);
        if (auto it = txs_.find(hash); it != txs_.end() && !it->second.receipt) {
            mine(it->second);
        }
    }
    std::optional<relay::ChainTx> Transaction(const std::string& hash) const {
        std::lock_guard lock(mu_);
        auto it = txs_.find(hash);
        if (it == txs_.end()) return std::nullopt;
        return relay::ChainTx{hash, it->second.to == kContract, it->second.input};
    }
    std::optional<relay::ReceiptOutcome> Receipt(const std::string& hash) const {
        std::lock_guard lock(mu_);
        auto it = txs_.find(hash);
        return it == txs_.end() ? std::nullopt : it->second.receipt;
    }
    bool Minted(std::uint64_t srcChainID, std::uint64_t nonce) const {
        std::lock_guard lock(mu_);
        return minted_.contains({srcChainID, nonce});
    }
    // The hashes of the deposit's mintDeposit calls that reached the destination, mined or not.
    std::vector<std::string> CallsOf(std::uint64_t srcChainID, std::uint64_t nonce) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [hash, tx] : txs_) {
            if (tx.to == kContract && depositOf(tx.input) == std::pair{srcChainID, nonce})
                out.push_back(hash);
        }
        return out;
    }

private:
    struct Tx {
        base::Address to;
        base::Bytes input;
        std::optional<relay::ReceiptOutcome> receipt;
    };
    // The srcChainID and nonce of a mintDeposit call.
    static std::optional<std::pair<std::uint64_t, std::uint64_t>> depositOf(
        const base::Bytes& input) {
        const base::Bytes selector =
            relay::FuncSelector("mintDeposit(uint256,uint256,address,uint256,bytes)");
        if (input.size() < 4 + 64 || !std::equal(selector.begin(), selector.end(), input.begin()))
            return std::nullopt;
        auto word = [&](std::size_t at) {
            std::uint64_t v = 0;
            for (std::size_t i = at + 24; i < at + 32; ++i)
                v = v << 8 | input[i];
            return v;
        };
        return std::pair{word(4), word(36)};
    }
    void mine(Tx& tx) {
        auto d = tx.to == kContract ? depositOf(tx.input) : std::nullopt;
        const bool copy = d && !minted_.insert(*d).second;
        tx.receipt = copy ? relay::ReceiptOutcome::kFailed : relay::ReceiptOutcome::kSucceeded;
    }

    mutable std::mutex mu_;
    bool held_ = false;
    std::map<std::string, Tx> txs_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> minted_;
};

// The loops' relay ports. On its own it answers with a transaction hash naming the call and
// ending in its tag; over a real relay it passes every call on. Either way it records the
// calls, fails the nonces it is told to (a build counts as the call and refuses with the same
// error), and puts in the answers scripted for a deposit: a build refused, a send refused. On
// its own every send is accepted and a receipt comes only for the hashes told mined. Over a
// FakeChain its transactions go to that chain, with hashes of the chain's form standing for the
// names it gives them on its own, and the chain answers receipts, transactions and the
// contract's record. Safe from any thread.
class FakeRelay : public watcher::Submitter,
                  public watcher::TxSender,
                  public CallRecorder<SubmitCall> {
public:
    explicit FakeRelay(std::string tag = "") : tag_(std::move(tag)) {}
    explicit FakeRelay(std::unique_ptr<relay::Relay> real) : real_(std::move(real)) {}
    FakeRelay(std::shared_ptr<FakeChain> chain, std::string tag)
        : tag_(std::move(tag)), chain_(std::move(chain)) {}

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
        if (chain_) {
            const std::string hash = FakeChain::HashOf("0xdep" + std::to_string(nonce) + tag_);
            chain_->Put(hash, FakeChain::kContract,
                        relay::DepositCalldata(srcChainID, nonce, recipient, amount, sig));
            return hash;
        }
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
            if (chain_)
                inputOf_[tx->Hash] =
                    relay::DepositCalldata(srcChainID, nonce, recipient, amount, sig);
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
        if (chain_) {
            std::optional<base::Bytes> input;
            {
                std::lock_guard lock(mu_);
                if (auto it = inputOf_.find(tx.Hash); it != inputOf_.end()) input = it->second;
            }
            if (input) chain_->Put(tx.Hash, FakeChain::kContract, std::move(*input));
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
        if (chain_) return chain_->Receipt(hash);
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
    // The record given by SetMinted, else the real relay's or the chain's, else not minted.
    base::Result<bool> DepositMinted(const base::Context& ctx,
                                     std::uint64_t srcChainID,
                                     std::uint64_t nonce) override {
        {
            std::lock_guard lock(mu_);
            if (minted_) return *minted_;
        }
        if (real_) return real_->DepositMinted(ctx, srcChainID, nonce);
        return chain_ && chain_->Minted(srcChainID, nonce);
    }
    // The chain's transaction, else the real relay's; else none can be read.
    base::Result<std::optional<relay::ChainTx>> TransactionByHash(
        const base::Context& ctx, const std::string& hash) override {
        if (chain_) return chain_->Transaction(hash);
        if (real_) return real_->TransactionByHash(ctx, hash);
        return base::Fail(watcher::ErrCannotRead);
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
        if (chain_) h = FakeChain::HashOf(h);
        return relay::BuiltTx{{0x01}, std::move(h), n, base::BigInt(1), call};
    }

    const std::string tag_;
    const std::shared_ptr<relay::Relay> real_;  // none: answers of its own
    const std::shared_ptr<FakeChain> chain_;    // none: no destination of its own
    std::atomic<int> sends_{0};
    mutable std::mutex mu_;
    std::uint64_t builds_ = 0;  // under mu_, as all below
    std::set<std::string> hashes_;
    std::map<std::string, std::uint64_t> depositOf_;  // the nonce of each deposit built
    std::map<std::string, base::Bytes> inputOf_;      // over a chain: each build's call data
    std::map<std::uint64_t, base::Error> buildAnswers_, sendAnswers_;
    std::set<std::string> mined_;
    std::optional<base::Result<bool>> minted_;  // none: the real relay's, else not minted
};

}  // namespace support
