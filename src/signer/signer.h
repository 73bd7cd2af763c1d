#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "crypto/threshold/interfaces.h"

namespace signer {

// The attestation messages are 32-byte ABI words (codec/abi.h); an amount or total must fit
// one (codec::FitsUint256).

// The 160-byte deposit message: "DEPOSIT" tag, srcChainID, nonce, recipient, amount.
base::Bytes PackDeposit(std::uint64_t srcChainID,
                        std::uint64_t nonce,
                        const base::Address& recipient,
                        const std::optional<base::BigInt>& amount);

// The 128-byte backing message: "BACKING" tag, srcChainID, totalBacking, timestamp.
base::Bytes PackBacking(std::uint64_t srcChainID,
                        const std::optional<base::BigInt>& totalBacking,
                        std::uint64_t timestamp);

// The digest an attestation signs: Keccak-256 of "\x19Ethereum Signed Message:\n32" followed
// by the Keccak-256 of the message (the personal-message hash of the 32-byte message hash).
base::Hash32 AttestationDigest(base::ByteView message);

// What the co-signing layer does around each threshold signature, when start-up gives the
// threshold signer one. Every call comes from the thread that then makes the scheme calls.
class ThresholdHook {
public:
    virtual ~ThresholdHook() = default;
    // Told the message this node derived itself and its digest, before any scheme call. An
    // error refuses the signature; a value is a signature that the co-signers made without
    // this node, returned as it is; nothing: the scheme calls follow.
    [[nodiscard]] virtual base::Result<std::optional<base::Bytes>> Begin(
        base::ByteView message, const base::Hash32& digest) = 0;
    // After a failed attempt, with its error: the same three answers for the next attempt.
    [[nodiscard]] virtual base::Result<std::optional<base::Bytes>> Again(
        const base::Hash32& digest, const base::Error& err) = 0;
    // After the attempt that made the signature.
    virtual void Done(const base::Hash32& digest, base::ByteView signature) = 0;
};

// The attestation signer, and in single-key mode the destination transaction signer too.
// The mode is decided by the key alone: with a key, single-key mode. Nothing changes after
// construction and no call keeps state, so every operation is safe from several threads at
// once.
class Signer {
public:
    // The account this signer stands for: in single-key mode the key's address.
    base::Address Address() const;

    // 65 bytes R ‖ S ‖ v with v = 27 or 28 in single-key mode. An amount or total whose
    // magnitude is wider than 256 bits is refused before anything is signed.
    [[nodiscard]] base::Result<base::Bytes> SignDeposit(
        std::uint64_t srcChainID,
        std::uint64_t nonce,
        const base::Address& recipient,
        const std::optional<base::BigInt>& amount) const;
    [[nodiscard]] base::Result<base::Bytes> SignBacking(
        std::uint64_t srcChainID,
        const std::optional<base::BigInt>& totalBacking,
        std::uint64_t timestamp) const;

    // The signed form of a legacy transaction's EIP-155 signing encoding, in single-key mode
    // only; see ReplaceEIP155Sig (signer/transaction.h) for the splicing and its errors.
    [[nodiscard]] base::Result<base::Bytes> SignTransaction(base::ByteView unsignedRLP,
                                                            std::uint64_t chainID) const;

private:
    Signer() = default;
    friend base::Result<Signer> NewSigner(base::ByteView keyBytes);
    friend base::Result<Signer> NewThresholdSigner(threshold::SchemeID schemeID,
                                                   base::ByteView shareBytes,
                                                   base::ByteView groupKeyBytes,
                                                   std::shared_ptr<ThresholdHook> hook);
    friend base::Result<Signer> NewThresholdSigner(
        std::shared_ptr<const threshold::Scheme> scheme,
        std::shared_ptr<const threshold::KeyShare> share,
        std::shared_ptr<const threshold::PublicKey> groupKey,
        std::shared_ptr<ThresholdHook> hook);

    base::Result<base::Bytes> signEthMessage(base::ByteView data) const;
    base::Result<base::Bytes> signSingleKey(const base::Hash32& hash) const;
    base::Address thresholdAddress() const;
    base::Result<base::Bytes> signThreshold(const base::Hash32& hash) const;
    // signThreshold's attempts under the hook, from the message and its digest.
    base::Result<base::Bytes> signCosigned(base::ByteView data, const base::Hash32& hash) const;

    // Present exactly in single-key mode.
    std::optional<crypto::PrivateKey> key_;
    // Set exactly in threshold mode.
    std::shared_ptr<const threshold::Scheme> scheme_;
    std::shared_ptr<const threshold::Signer> signer_;
    std::shared_ptr<const threshold::Aggregator> aggregator_;
    std::shared_ptr<const threshold::PublicKey> groupKey_;
    // Threshold mode with co-signers only.
    std::shared_ptr<ThresholdHook> hook_;
};

// A single-key signer from a 32-byte private key. Errors: "signer: key must be 32 bytes, got
// n", "signer: invalid key: <cause>". The caller's key bytes are not kept.
[[nodiscard]] base::Result<Signer> NewSigner(base::ByteView keyBytes);

// A threshold signer over this node's key share of the registered scheme under schemeID.
// Its attestations are the scheme's signature aggregated from this node's share alone; its
// address is the last 20 bytes of the Keccak-256 of the group key's bytes. Errors, each
// wrapping the scheme's own: "signer: get scheme <name>", "signer: parse key share",
// "signer: parse group key", "signer: create signer", "signer: create aggregator".
// With a hook, each signature runs through it (ThresholdHook) and its errors come back as
// "signer: cosign: <cause>".
[[nodiscard]] base::Result<Signer> NewThresholdSigner(
    threshold::SchemeID schemeID,
    base::ByteView shareBytes,
    base::ByteView groupKeyBytes,
    std::shared_ptr<ThresholdHook> hook = nullptr);

// The same from a share and group key the scheme parsed already: steps "signer: create
// signer" and "signer: create aggregator" only.
[[nodiscard]] base::Result<Signer> NewThresholdSigner(
    std::shared_ptr<const threshold::Scheme> scheme,
    std::shared_ptr<const threshold::KeyShare> share,
    std::shared_ptr<const threshold::PublicKey> groupKey,
    std::shared_ptr<ThresholdHook> hook = nullptr);

}  // namespace signer
