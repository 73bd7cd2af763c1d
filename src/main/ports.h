#pragma once

#include <memory>
#include <string>
#include <utility>

#include "metrics/service.h"
#include "relay/relay.h"
#include "signer/signer.h"
#include "watcher/ports.h"

namespace app {

// The loops see the attestation signer only through their narrow port.
class AttestationPort final : public watcher::AttestationSigner {
public:
    explicit AttestationPort(std::shared_ptr<const signer::Signer> s) : signer_(std::move(s)) {}

    base::Result<base::Bytes> SignDeposit(std::uint64_t srcChainID,
                                          std::uint64_t nonce,
                                          const base::Address& recipient,
                                          const base::BigInt& amount) const override {
        return signer_->SignDeposit(srcChainID, nonce, recipient, amount);
    }
    base::Result<base::Bytes> SignBacking(std::uint64_t srcChainID,
                                          const base::BigInt& totalBacking,
                                          std::uint64_t timestamp) const override {
        return signer_->SignBacking(srcChainID, totalBacking, timestamp);
    }

private:
    std::shared_ptr<const signer::Signer> signer_;
};

// The loops see the relay only through their narrow ports: submissions in the default mode,
// build, send and receipts in durable mode. Each transaction the destination took is counted
// into m, when given, in either mode. The wallet watch reads the sending account through it.
class SubmitterPort final : public watcher::Submitter,
                            public watcher::TxSender,
                            public watcher::WalletReader {
public:
    explicit SubmitterPort(std::unique_ptr<relay::Relay> r, metrics::ServiceMetrics* m = nullptr)
        : relay_(std::move(r)), metrics_(m) {}

    base::Result<std::string> SubmitDeposit(const base::Context& ctx,
                                            std::uint64_t srcChainID,
                                            std::uint64_t nonce,
                                            const base::Address& recipient,
                                            const base::BigInt& amount,
                                            base::ByteView sig) override {
        return counted(metrics::TxKind::kDeposit,
                       relay_->SubmitDeposit(ctx, srcChainID, nonce, recipient, amount, sig));
    }
    base::Result<std::string> SubmitBacking(const base::Context& ctx,
                                            std::uint64_t srcChainID,
                                            const base::BigInt& totalBacking,
                                            std::uint64_t timestamp,
                                            base::ByteView sig) override {
        return counted(metrics::TxKind::kBacking,
                       relay_->SubmitBacking(ctx, srcChainID, totalBacking, timestamp, sig));
    }

    base::Result<relay::BuiltTx> BuildDeposit(const base::Context& ctx,
                                              std::uint64_t srcChainID,
                                              std::uint64_t nonce,
                                              const base::Address& recipient,
                                              const base::BigInt& amount,
                                              base::ByteView sig,
                                              const relay::TxPricing& pricing) override {
        return relay_->BuildDeposit(ctx, srcChainID, nonce, recipient, amount, sig, pricing);
    }
    base::Result<relay::BuiltTx> BuildBacking(const base::Context& ctx,
                                              std::uint64_t srcChainID,
                                              const base::BigInt& totalBacking,
                                              std::uint64_t timestamp,
                                              base::ByteView sig,
                                              const relay::TxPricing& pricing) override {
        return relay_->BuildBacking(ctx, srcChainID, totalBacking, timestamp, sig, pricing);
    }
    relay::SendResult Send(const base::Context& ctx, const relay::BuiltTx& tx) override {
        relay::SendResult sent = relay_->Send(ctx, tx);
        if (sent.Answer == relay::SendAnswer::kAccepted && metrics_ != nullptr) {
            metrics_->TransactionSent(tx.Carries == relay::Call::kUpdateBacking
                                          ? metrics::TxKind::kBacking
                                          : metrics::TxKind::kDeposit,
                                      relay_->NextNonce());
        }
        return sent;
    }
    base::Result<std::optional<relay::ReceiptOutcome>> Receipt(const base::Context& ctx,
                                                               const std::string& hash) override {
        return relay_->Receipt(ctx, hash);
    }
    void ResyncNonce() override { relay_->ResyncNonce(); }
    base::Result<base::BigInt> GasPrice(const base::Context& ctx) override {
        return relay_->GasPrice(ctx);
    }
    base::Result<std::optional<relay::BlockReceipt>> ReceiptInBlock(
        const base::Context& ctx, const std::string& hash) override {
        return relay_->ReceiptInBlock(ctx, hash);
    }
    base::Result<std::uint64_t> HeadBlock(const base::Context& ctx) override {
        return relay_->HeadBlock(ctx);
    }
    base::Result<std::uint64_t> ConfirmedNonce(const base::Context& ctx) override {
        return relay_->ConfirmedNonce(ctx);
    }
    // The contract's record of the deposit, for a co-signer deciding whether to send it and for
    // a transaction whose nonce was used without a receipt.
    base::Result<bool> DepositMinted(const base::Context& ctx,
                                     std::uint64_t srcChainID,
                                     std::uint64_t nonce) override {
        return relay_->DepositMinted(ctx, srcChainID, nonce);
    }
    // A co-signer's announced transaction, read before the node takes it for a deposit's.
    base::Result<std::optional<relay::ChainTx>> TransactionByHash(
        const base::Context& ctx, const std::string& hash) override {
        return relay_->TransactionByHash(ctx, hash);
    }

    base::Result<base::BigInt> Balance(const base::Context& ctx) override {
        return relay_->Balance(ctx);
    }
    base::Address Account() const { return relay_->Account(); }

private:
    base::Result<std::string> counted(metrics::TxKind kind, base::Result<std::string> sent) {
        if (sent && metrics_ != nullptr) metrics_->TransactionSent(kind, relay_->NextNonce());
        return sent;
    }

    std::unique_ptr<relay::Relay> relay_;
    metrics::ServiceMetrics* metrics_;
};

}  // namespace app
