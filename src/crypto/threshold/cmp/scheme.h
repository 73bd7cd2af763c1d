#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/threshold/cmp/presign.h"
#include "crypto/threshold/cmp/share.h"
#include "crypto/threshold/cmp/sign.h"
#include "crypto/threshold/cmp/transport.h"
#include "crypto/threshold/interfaces.h"

// The CMP scheme (CGGMP21 threshold ECDSA over secp256k1) behind the threshold operations, under
// SchemeCMP. It registers itself while the process starts.
//
// How the signer's three calls map onto the protocol, for a node holding share i:
//   NonceGen   opens the next session with the other parties through the transport and runs
//              the three presigning rounds there. The presignature stays in this Signer's
//              memory; the nonce state is only its handle, the commitment is R and the session.
//   SignShare  takes the presignature out of memory (so no second call can find it), sends
//              σ_i to the session's other signers, and collects and checks theirs: the share it
//              returns holds every signer's checked σ. The party list the caller passes must
//              hold this node's index; the signer set itself is the session's.
//   Aggregate  of this node's share with its commitment sums the σ, normalises s, sets the
//              recovery id and verifies the signature under the group key; the 65 bytes
//              r ‖ s ‖ v with v ∈ {0, 1} come back only when it verifies.
// All exchange with the other parties happens inside NonceGen and SignShare, through the
// Transport that the transport factory gives for the share. Any failed check aborts the session,
// names the party whose message failed where one does, and burns the presignature.
namespace threshold::cmp {

// "cmp: no transport to the other parties"
extern const base::Error ErrNoTransport;
// "cmp: presignature unknown or already used"
extern const base::Error ErrPresignatureUsed;

using TransportFactory =
    std::function<base::Result<std::shared_ptr<Transport>>(const std::shared_ptr<const Share>&)>;

// A transport that keeps presignatures made ahead of time, agreed with the other signers of a
// session's signer set. NonceGen asks it after Open: a presignature it gives is used for the
// session instead of running presigning; nothing means presigning runs in the session itself.
class PreparedSource {
public:
    virtual ~PreparedSource() = default;
    [[nodiscard]] virtual base::Result<std::optional<Presignature>> Prepared(const Session& s) = 0;
};

// Sets how signers reach their peers; called before any NewSigner (the in-memory router in one
// process, the network later). Without one NewSigner fails with ErrNoTransport.
void SetTransportFactory(TransportFactory factory);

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

// The presignatures a signer holds, each under a handle; taking one removes it.
class PresignaturePool {
public:
    std::uint64_t Put(Session s, Presignature p);
    // The presignature under handle, removed from the pool; nothing when there is none.
    std::optional<std::pair<Session, Presignature>> Take(std::uint64_t handle);

private:
    std::mutex mu_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::pair<Session, Presignature>> items_;
};

class Signer final : public threshold::Signer {
public:
    Signer(std::shared_ptr<const cmp::KeyShare> share, std::shared_ptr<Transport> transport)
        : share_(std::move(share)), transport_(std::move(transport)) {}
    int Index() const override { return share_->Index(); }
    std::shared_ptr<const threshold::KeyShare> KeyShare() const override { return share_; }
    base::Result<Nonce> NonceGen(const base::Context& ctx) const override;
    base::Bytes PublicShare() const override { return share_->PublicShare(); }
    base::Result<std::shared_ptr<const threshold::SignatureShare>> SignShare(
        const base::Context& ctx,
        base::ByteView message,
        std::span<const int> signers,
        const std::shared_ptr<const NonceState>& nonce) const override;

private:
    std::shared_ptr<const cmp::KeyShare> share_;
    std::shared_ptr<Transport> transport_;
    mutable PresignaturePool pool_;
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
