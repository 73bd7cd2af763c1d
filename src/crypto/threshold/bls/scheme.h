#pragma once

#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bls/bls.h"
#include "crypto/threshold/interfaces.h"

// Threshold BLS over BLS12-381: a group secret Shamir-shared among parties, each party signing
// with its own share, shares combined by Lagrange interpolation at zero in the exponent. No
// nonce round. The scheme registers itself under SchemeBLS while the process starts.
namespace threshold::bls {

inline constexpr int kKeyShareSize = 132;
inline constexpr int kPublicKeySize = static_cast<int>(::bls::kPublicKeyLen);
inline constexpr int kSignatureSize = static_cast<int>(::bls::kSignatureLen);
inline constexpr int kSignatureShareSize = 4 + kSignatureSize;  // the index, then the signature

// The group public key: a G1 point, 48 bytes compressed.
class PublicKey final : public threshold::PublicKey {
public:
    explicit PublicKey(::bls::PublicKeyPtr key) : key_(std::move(key)) {}
    base::Bytes Bytes() const override;
    bool Equal(const threshold::PublicKey& other) const override;
    threshold::SchemeID SchemeID() const override { return SchemeBLS; }
    const ::bls::PublicKeyPtr& Key() const { return key_; }

private:
    ::bls::PublicKeyPtr key_;
};

// A group signature: a G2 point, 96 bytes compressed.
class Signature final : public threshold::Signature {
public:
    explicit Signature(::bls::SignaturePtr sig) : sig_(std::move(sig)) {}
    base::Bytes Bytes() const override { return ::bls::SignatureToBytes(sig_.get()); }
    threshold::SchemeID SchemeID() const override { return SchemeBLS; }
    const ::bls::SignaturePtr& Sig() const { return sig_; }

private:
    ::bls::SignaturePtr sig_;
};

// One party's BLS signature under its secret share. Byte form: the 0-based index as 32-bit
// big-endian, then the 96-byte signature.
class SignatureShare final : public threshold::SignatureShare {
public:
    SignatureShare(int index, ::bls::SignaturePtr sig) : index_(index), sig_(std::move(sig)) {}
    base::Bytes Bytes() const override;
    int Index() const override { return index_; }
    threshold::SchemeID SchemeID() const override { return SchemeBLS; }
    const ::bls::SignaturePtr& Sig() const { return sig_; }

private:
    int index_;
    ::bls::SignaturePtr sig_;
};

// One party's share; its evaluation point is Index() + 1. Threshold and party count are
// carried, not enforced. Byte form (132 bytes): secret share (32, big-endian), public share
// (48), group key (48), index (1), threshold (1), total parties (2, big-endian).
class KeyShare final : public threshold::KeyShare {
public:
    KeyShare(int index,
             int threshold,
             int totalParties,
             ::bls::SecretKeyPtr secretShare,
             ::bls::PublicKeyPtr publicShare,
             std::shared_ptr<const bls::PublicKey> groupKey);

    base::Bytes Bytes() const override;
    std::shared_ptr<const threshold::PublicKey> GroupKey() const override { return groupKey_; }
    int Index() const override { return index_; }
    base::Bytes PublicShare() const override;
    threshold::SchemeID SchemeID() const override { return SchemeBLS; }
    int Threshold() const override { return threshold_; }
    int TotalParties() const override { return totalParties_; }
    const ::bls::SecretKeyPtr& SecretShare() const { return secretShare_; }

private:
    int index_;
    int threshold_;
    int totalParties_;
    ::bls::SecretKeyPtr secretShare_;
    ::bls::PublicKeyPtr publicShare_;
    std::shared_ptr<const bls::PublicKey> groupKey_;
};

// Reads the first 132 bytes of data (at least that many); any key that does not decode is
// ErrInvalidKeyShare. No relation between the fields is checked.
[[nodiscard]] base::Result<std::shared_ptr<const KeyShare>> DecodeKeyShare(base::ByteView data);

class Signer final : public threshold::Signer {
public:
    explicit Signer(std::shared_ptr<const bls::KeyShare> share) : share_(std::move(share)) {}
    int Index() const override { return share_->Index(); }
    std::shared_ptr<const threshold::KeyShare> KeyShare() const override { return share_; }
    // Always empty: BLS needs no nonce round.
    [[nodiscard]] base::Result<Nonce> NonceGen(const base::Context& ctx) const override;
    base::Bytes PublicShare() const override { return share_->PublicShare(); }
    // The BLS signature of message under the secret share; signers and nonce play no part.
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::SignatureShare>> SignShare(
        const base::Context& ctx,
        base::ByteView message,
        std::span<const int> signers,
        const std::shared_ptr<const NonceState>& nonce) const override;

private:
    std::shared_ptr<const bls::KeyShare> share_;
};

class Aggregator final : public threshold::Aggregator {
public:
    explicit Aggregator(std::shared_ptr<const bls::PublicKey> groupKey)
        : groupKey_(std::move(groupKey)) {}
    // Interpolates the shares at zero; one share comes back as its own signature. Neither
    // the shares nor the result are checked against a public key, and the threshold is not
    // enforced. Shares with the same index are refused, since they cannot interpolate.
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::Signature>> Aggregate(
        const base::Context& ctx,
        base::ByteView message,
        std::span<const std::shared_ptr<const threshold::SignatureShare>> shares,
        std::span<const std::shared_ptr<const NonceCommitment>> commitments) const override;
    std::shared_ptr<const threshold::PublicKey> GroupKey() const override { return groupKey_; }
    [[nodiscard]] base::Result<void> VerifyShare(base::ByteView message,
                                                 const threshold::SignatureShare& share,
                                                 base::ByteView publicShare) const override;

private:
    std::shared_ptr<const bls::PublicKey> groupKey_;
};

class Verifier final : public threshold::Verifier {
public:
    explicit Verifier(std::shared_ptr<const bls::PublicKey> groupKey)
        : groupKey_(std::move(groupKey)) {}
    std::shared_ptr<const threshold::PublicKey> GroupKey() const override { return groupKey_; }
    bool Verify(base::ByteView message, const threshold::Signature& sig) const override;
    bool VerifyBytes(base::ByteView message, base::ByteView sig) const override;

private:
    std::shared_ptr<const bls::PublicKey> groupKey_;
};

class Scheme final : public threshold::Scheme {
public:
    SchemeID ID() const override { return SchemeBLS; }
    int KeyShareSize() const override { return kKeyShareSize; }
    std::string Name() const override { return "BLS Threshold"; }
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::Aggregator>> NewAggregator(
        std::shared_ptr<const threshold::PublicKey> groupKey) const override;
    [[nodiscard]] base::Result<std::unique_ptr<DKG>> NewDKG(const DKGConfig& cfg) const override;
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::Signer>> NewSigner(
        std::shared_ptr<const threshold::KeyShare> share) const override;
    [[nodiscard]] base::Result<std::unique_ptr<TrustedDealer>> NewTrustedDealer(
        const DealerConfig& cfg) const override;
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::Verifier>> NewVerifier(
        std::shared_ptr<const threshold::PublicKey> groupKey) const override;
    // Needs at least 132 bytes and ignores any beyond them.
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::KeyShare>> ParseKeyShare(
        base::ByteView data) const override;
    // Exactly 48 bytes of a valid G1 point other than infinity, else ErrInvalidPublicKey.
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::PublicKey>> ParsePublicKey(
        base::ByteView data) const override;
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::Signature>> ParseSignature(
        base::ByteView data) const override;
    [[nodiscard]] base::Result<std::shared_ptr<const threshold::SignatureShare>>
    ParseSignatureShare(base::ByteView data) const override;
    int PublicKeySize() const override { return kPublicKeySize; }
    int SignatureShareSize() const override { return kSignatureShareSize; }
    int SignatureSize() const override { return kSignatureSize; }
};

// Enters the scheme into the registry; runs once from this module's static initialiser.
void RegisterThisScheme();

}  // namespace threshold::bls
