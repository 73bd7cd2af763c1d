#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "relay/delivery.h"

namespace watcher {

// The kind of a signer's refusal that is no failure: another node attests this, so the loop
// says so once and does not retry it early.
inline const base::Error ErrNotProposer =
    base::Error::Sentinel("watcher: another node proposes this attestation");

// The kind of a deposit's answer that is no failure: another node is to send it first. The
// deposit stays pending and is asked about again at the next poll, counting no failure.
inline const base::Error ErrDeferred =
    base::Error::Sentinel("watcher: deposit left to another node for now");
// The kind of an answer that the contract records the deposit minted by a transaction this
// node did not send: the deposit is done.
inline const base::Error ErrMintedElsewhere =
    base::Error::Sentinel("watcher: deposit minted by another node's transaction");

// A sender's answer that it cannot read what was asked: the check that needs it is left out.
inline const base::Error ErrCannotRead =
    base::Error::Sentinel("watcher: the sender cannot read it");

// What the loops need of the attestation signer. Called from both tasks at once.
class AttestationSigner {
public:
    virtual ~AttestationSigner() = default;
    [[nodiscard]] virtual base::Result<base::Bytes> SignDeposit(
        std::uint64_t srcChainID,
        std::uint64_t nonce,
        const base::Address& recipient,
        const base::BigInt& amount) const = 0;
    [[nodiscard]] virtual base::Result<base::Bytes> SignBacking(std::uint64_t srcChainID,
                                                                const base::BigInt& totalBacking,
                                                                std::uint64_t timestamp) const = 0;
    // The confirmed deposits the loop is about to sign one after another, told before the
    // first: a signer that co-signs with other nodes may take part in their sessions for the
    // later ones meanwhile.
    virtual void Derived(std::uint64_t /*srcChainID*/,
                         std::uint64_t /*nonce*/,
                         const base::Address& /*recipient*/,
                         const base::BigInt& /*amount*/) const {}
};

// What the loops need of the destination relay: each call returns the transaction hash.
// Called from both tasks at once; the implementation serialises its own nonce.
class Submitter {
public:
    virtual ~Submitter() = default;
    [[nodiscard]] virtual base::Result<std::string> SubmitDeposit(const base::Context& ctx,
                                                                  std::uint64_t srcChainID,
                                                                  std::uint64_t nonce,
                                                                  const base::Address& recipient,
                                                                  const base::BigInt& amount,
                                                                  base::ByteView sig) = 0;
    [[nodiscard]] virtual base::Result<std::string> SubmitBacking(const base::Context& ctx,
                                                                  std::uint64_t srcChainID,
                                                                  const base::BigInt& totalBacking,
                                                                  std::uint64_t timestamp,
                                                                  base::ByteView sig) = 0;
};

// How many transactions the sending account's balance pays for at the node's gas price.
enum class WalletLevel {
    kFunded,  // kLowWalletTxs or more (any number at a gas price of 0)
    kLow,     // at least one, fewer than kLowWalletTxs
    kEmpty,   // not one
};
inline constexpr std::uint64_t kLowWalletTxs = 10;

// One read of the sending account on the destination, in wei.
struct WalletReading {
    base::BigInt Balance;
    base::BigInt GasPrice;
    base::BigInt TxCost;  // GasPrice times the relay's gas limit
    WalletLevel Level = WalletLevel::kFunded;
};

// Told what the loops see, for monitoring; every method does nothing unless overridden. Called
// from the deposit task (running, polls, deposits) and the backing task (backing), so an
// implementation must be safe from both; each call must be quick and must not block.
class Observer {
public:
    virtual ~Observer() = default;
    // The loops started (true) or ended at cancellation (false).
    virtual void Running(bool /*running*/) {}
    // A poll answered: the source's newest position, the confirmed boundary (0 while the
    // chain is not deeper than the confirmation depth) and the watcher's position after it.
    virtual void PollSucceeded(std::uint64_t /*head*/,
                               std::uint64_t /*confirmed*/,
                               std::uint64_t /*pos*/) {}
    virtual void PollFailed() {}
    // A deposit's transaction the destination node took, or an attempt that failed.
    virtual void DepositRelayed() {}
    virtual void DepositFailed() {}
    // Durable mode only, where receipts are read: a deposit's transaction mined with a failed
    // receipt, or one sent again under a new transaction because it was not mined in time.
    virtual void DepositReverted() {}
    virtual void DepositReplaced() {}
    // An attestation of total the destination took, signed with timestamp (Unix seconds).
    virtual void BackingAttested(const base::BigInt& /*total*/, std::uint64_t /*timestamp*/) {}
    // The change guard refused a total.
    virtual void BackingRefused() {}
    // The query, the signing or the submission of an attestation failed.
    virtual void BackingFailed() {}
    // The wallet watch read the sending account (from its own task), or failed to.
    virtual void WalletRead(const WalletReading& /*reading*/) {}
    virtual void WalletReadFailed() {}
};

// What the wallet watch needs of the relay: reads at the destination's newest block, in wei.
class WalletReader {
public:
    virtual ~WalletReader() = default;
    [[nodiscard]] virtual base::Result<base::BigInt> Balance(const base::Context& ctx) = 0;
    [[nodiscard]] virtual base::Result<base::BigInt> GasPrice(const base::Context& ctx) = 0;
};

// What durable mode needs of the relay: each transaction built and signed before it leaves,
// so that it is recorded first, then sent; receipts. Called from both tasks, which hold one
// lock of their own from a build to the end of its send.
class TxSender {
public:
    virtual ~TxSender() = default;
    [[nodiscard]] virtual base::Result<relay::BuiltTx> BuildDeposit(
        const base::Context& ctx,
        std::uint64_t srcChainID,
        std::uint64_t nonce,
        const base::Address& recipient,
        const base::BigInt& amount,
        base::ByteView sig,
        const relay::TxPricing& pricing) = 0;
    [[nodiscard]] virtual base::Result<relay::BuiltTx> BuildBacking(
        const base::Context& ctx,
        std::uint64_t srcChainID,
        const base::BigInt& totalBacking,
        std::uint64_t timestamp,
        base::ByteView sig,
        const relay::TxPricing& pricing) = 0;
    virtual relay::SendResult Send(const base::Context& ctx, const relay::BuiltTx& tx) = 0;
    [[nodiscard]] virtual base::Result<std::optional<relay::ReceiptOutcome>> Receipt(
        const base::Context& ctx, const std::string& hash) = 0;
    virtual void ResyncNonce() = 0;
    // The node's gas price, read once for the builds of one cycle (TxPricing::NodeGasPrice).
    [[nodiscard]] virtual base::Result<base::BigInt> GasPrice(const base::Context& ctx) = 0;
    // The account's confirmed nonce: a transaction below it without a receipt can no longer be
    // mined. ErrCannotRead by default.
    [[nodiscard]] virtual base::Result<std::uint64_t> ConfirmedNonce(const base::Context&) {
        return base::Fail(ErrCannotRead);
    }
    // A receipt with the block it names. By default Receipt's, without a block: nothing can
    // be watched, and the receipt is final at once.
    [[nodiscard]] virtual base::Result<std::optional<relay::BlockReceipt>> ReceiptInBlock(
        const base::Context& ctx, const std::string& hash) {
        auto r = Receipt(ctx, hash);
        if (!r) return base::Fail(std::move(r.error()));
        if (!*r) return std::optional<relay::BlockReceipt>();
        return std::optional<relay::BlockReceipt>(relay::BlockReceipt{**r, std::nullopt});
    }
    // The destination's newest block. ErrCannotRead by default.
    [[nodiscard]] virtual base::Result<std::uint64_t> HeadBlock(const base::Context&) {
        return base::Fail(ErrCannotRead);
    }
    // The contract's record of a deposit: minted or not. ErrCannotRead by default.
    [[nodiscard]] virtual base::Result<bool> DepositMinted(const base::Context&,
                                                           std::uint64_t /*srcChainID*/,
                                                           std::uint64_t /*nonce*/) {
        return base::Fail(ErrCannotRead);
    }
    // The transaction with hash as the destination holds it, mined or pending: none while it is
    // unknown there. ErrCannotRead by default.
    [[nodiscard]] virtual base::Result<std::optional<relay::ChainTx>> TransactionByHash(
        const base::Context&, const std::string& /*hash*/) {
        return base::Fail(ErrCannotRead);
    }
};

}  // namespace watcher
