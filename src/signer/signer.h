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

// The fields of a backing message.
struct BackingFields {
    std::uint64_t SrcChainID = 0;
    base::BigInt TotalBacking;
    std::uint64_t Timestamp = 0;
};

// The fields of a backing message, read by the layout PackBacking writes; nothing when message
// is not one: another length or tag, or a chain id or time stamp wider than 64 bits.
std::optional<BackingFields> UnpackBacking(base::ByteView message);

// The digest an attestation signs: Keccak-256 of "\x19Ethereum Signed Message:\n32" followed
// by the Keccak-256 of the message (the personal-message hash of the 32-byte message hash).
base::Hash32 AttestationDigest(base::ByteView message);

// A threshold signer's co-signers, given to it at start-up (main/cosign_step.h): each
// attestation's signature is made with them. Called from several threads at once.
class CosignPort {
public:
    virtual ~CosignPort() = default;
    // The group's signature of digest, the AttestationDigest of message, which this node
    // derived itself: 65 bytes r ‖ s ‖ v, v = 27 or 28, verified under the group key. The
    // errors are the co-signing's own.
    [[nodiscard]] virtual base::Result<base::Bytes> Cosign(base::ByteView message,
                                                           const base::Hash32& digest) = 0;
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
                                                   std::shared_ptr<CosignPort> cosign);
    friend base::Result<Signer> NewThresholdSigner(
        std::shared_ptr<const threshold::Scheme> scheme,
        std::shared_ptr<const threshold::KeyShare> share,
        std::shared_ptr<const threshold::PublicKey> groupKey,
        std::shared_ptr<CosignPort> cosign);

    base::Result<base::Bytes> signEthMessage(base::ByteView data) const;
    base::Result<base::Bytes> signSingleKey(const base::Hash32& hash) const;
    base::Address thresholdAddress() const;
    base::Result<base::Bytes> signThreshold(const base::Hash32& hash) const;
    base::Result<base::Bytes> signCosigned(base::ByteView data, const base::Hash32& hash) const;

    // Present exactly in single-key mode.
    std::optional<crypto::PrivateKey> key_;
    // Set exactly in threshold mode.
    std::shared_ptr<const threshold::PublicKey> groupKey_;
    // Threshold mode: either the co-signers, or the scheme's signer and aggregator of a share
    // that signs alone.
    std::shared_ptr<CosignPort> cosign_;
    std::shared_ptr<const threshold::Signer> signer_;
    std::shared_ptr<const threshold::Aggregator> aggregator_;
};

// A single-key signer from a 32-byte private key. Errors: "signer: key must be 32 bytes, got
// n", "signer: invalid key: <cause>". The caller's key bytes are not kept.
[[nodiscard]] base::Result<Signer> NewSigner(base::ByteView keyBytes);

// A threshold signer over this node's key share of the registered scheme under schemeID; its
// address is the last 20 bytes of the Keccak-256 of the group key's bytes. With cosign, each
// attestation is the co-signers' signature (CosignPort), its errors coming back as "signer:
// cosign: <cause>"; without, the scheme's signature aggregated from this node's share alone.
// Errors, each wrapping the scheme's own: "signer: get scheme <name>", "signer: parse key
// share", "signer: parse group key", and without cosign "signer: create signer", "signer:
// create aggregator".
[[nodiscard]] base::Result<Signer> NewThresholdSigner(threshold::SchemeID schemeID,
                                                      base::ByteView shareBytes,
                                                      base::ByteView groupKeyBytes,
                                                      std::shared_ptr<CosignPort> cosign = nullptr);

// The same from a share and group key the scheme parsed already: without cosign, steps
// "signer: create signer" and "signer: create aggregator" only; with it, no error.
[[nodiscard]] base::Result<Signer> NewThresholdSigner(
    std::shared_ptr<const threshold::Scheme> scheme,
    std::shared_ptr<const threshold::KeyShare> share,
    std::shared_ptr<const threshold::PublicKey> groupKey,
    std::shared_ptr<CosignPort> cosign = nullptr);

}  // namespace signer
