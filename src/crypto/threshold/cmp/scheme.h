#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/threshold/cmp/share.h"
#include "crypto/threshold/cmp/sign.h"
#include "crypto/threshold/interfaces.h"

// The CMP scheme (CGGMP21 threshold ECDSA over secp256k1) in the registry, under SchemeCMP:
// its keys, shares and signatures parsed and encoded. It registers itself while the process
// starts. Signing needs the other parties, so it is no registry operation: the co-signers
// (cosign/) run presigning (presign.h), the signing round and the one combine and check of the
// signature (sign.h) over their own transport. NewSigner fails with ErrNoTransport and an
// aggregator only carries the group key.
namespace threshold::cmp {

// "cmp: no transport to the other parties"
extern const base::Error ErrNoTransport;

class GroupKey final : public threshold::PublicKey {
public:
    explicit GroupKey(crypto::zk::Point p) : p_(p) {}
    base::Bytes Bytes() const override;
    bool Equal(const threshold::PublicKey& other) const override;
    threshold::SchemeID SchemeID() const override { return SchemeCMP; }
    const crypto::zk::Point& Point() const { return p_; }

private:
    crypto::zk::Point p_;
};

class KeyShare final : public threshold::KeyShare {
public:
    explicit KeyShare(std::shared_ptr<const Share> share) : share_(std::move(share)) {}
    base::Bytes Bytes() const override { return EncodeShare(*share_); }
    std::shared_ptr<const threshold::PublicKey> GroupKey() const override;
    int Index() const override { return share_->Index; }
    base::Bytes PublicShare() const override;
    threshold::SchemeID SchemeID() const override { return SchemeCMP; }
    int Threshold() const override { return share_->Threshold; }
    int TotalParties() const override { return share_->Parties; }
    const std::shared_ptr<const Share>& Value() const { return share_; }

private:
    std::shared_ptr<const Share> share_;
};

class Aggregator final : public threshold::Aggregator {
public:
    explicit Aggregator(std::shared_ptr<const cmp::GroupKey> key) : key_(std::move(key)) {}
    base::Result<std::shared_ptr<const threshold::Signature>> Aggregate(
        const base::Context& ctx,
        base::ByteView message,
        std::span<const std::shared_ptr<const threshold::SignatureShare>> shares,
        std::span<const std::shared_ptr<const NonceCommitment>> commitments) const override;
    std::shared_ptr<const threshold::PublicKey> GroupKey() const override { return key_; }
    base::Result<void> VerifyShare(base::ByteView message,
                                   const threshold::SignatureShare& share,
                                   base::ByteView publicShare) const override;

private:
    std::shared_ptr<const cmp::GroupKey> key_;
};

class Scheme final : public threshold::Scheme {
public:
    SchemeID ID() const override { return SchemeCMP; }
    int KeyShareSize() const override { return 0; }  // variable: it grows with n
    std::string Name() const override { return "CMP"; }
    base::Result<std::shared_ptr<const threshold::Aggregator>> NewAggregator(
        std::shared_ptr<const threshold::PublicKey> groupKey) const override;
    base::Result<std::unique_ptr<DKG>> NewDKG(const DKGConfig& cfg) const override;
    base::Result<std::shared_ptr<const threshold::Signer>> NewSigner(
        std::shared_ptr<const threshold::KeyShare> share) const override;
    base::Result<std::unique_ptr<TrustedDealer>> NewTrustedDealer(
        const DealerConfig& cfg) const override;
    base::Result<std::shared_ptr<const Verifier>> NewVerifier(
        std::shared_ptr<const threshold::PublicKey> groupKey) const override;
    base::Result<std::shared_ptr<const threshold::KeyShare>> ParseKeyShare(
        base::ByteView data) const override;
    base::Result<std::shared_ptr<const threshold::PublicKey>> ParsePublicKey(
        base::ByteView data) const override;
    base::Result<std::shared_ptr<const threshold::Signature>> ParseSignature(
        base::ByteView data) const override;
    base::Result<std::shared_ptr<const threshold::SignatureShare>> ParseSignatureShare(
        base::ByteView data) const override;
    int PublicKeySize() const override { return static_cast<int>(kGroupKeySize); }
    int SignatureShareSize() const override { return 0; }  // variable: it grows with t
    int SignatureSize() const override { return static_cast<int>(kSignatureSize); }
};

// Enters the scheme into the registry; runs once while the process starts.
void RegisterThisScheme();

}  // namespace threshold::cmp
