#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

// Threshold signatures behind abstract operations, so that a caller signs with a split key
// without knowing which scheme is behind it. Scheme objects are stateless; keys, shares and
// signatures are immutable and shared by reference.
namespace threshold {

// A scheme identifier; values without a constant name no scheme.
enum SchemeID : std::uint8_t {
    SchemeUnknown = 0,
    SchemeFROST = 1,
    SchemeCMP = 2,
    SchemeBLS = 3,
    SchemeRingtail = 4,
};

// "FROST", "CMP", "BLS", "Ringtail", or "Unknown" for every other value.
std::string_view String(SchemeID id);
bool IsPostQuantum(SchemeID id);
// True for schemes whose signing needs no round of nonce exchange between parties.
bool SupportsNonInteractive(SchemeID id);

extern const base::Error ErrSchemeNotFound;
extern const base::Error ErrInvalidKeyShare;
extern const base::Error ErrInvalidPublicKey;
extern const base::Error ErrInsufficientShares;
extern const base::Error ErrInvalidSignatureShare;
extern const base::Error ErrDataTooShort;

// Fills out with random bytes.
using RandomSource = std::function<base::Result<void>(std::span<std::uint8_t> out)>;

struct DealerConfig {
    int Threshold = 0;
    int TotalParties = 0;
    RandomSource Rand;

    [[nodiscard]] base::Result<void> Validate() const;
};

struct DKGConfig {
    int Threshold = 0;
    int TotalParties = 0;
    int PartyIndex = 0;
    base::Bytes PartyID;
    RandomSource Rand;

    [[nodiscard]] base::Result<void> Validate() const;
};

class PublicKey {
public:
    virtual ~PublicKey() = default;
    virtual base::Bytes Bytes() const = 0;
    virtual bool Equal(const PublicKey& other) const = 0;
    virtual threshold::SchemeID SchemeID() const = 0;
};

class KeyShare {
public:
    virtual ~KeyShare() = default;
    // The share's byte form; it holds the secret share.
    virtual base::Bytes Bytes() const = 0;
    virtual std::shared_ptr<const PublicKey> GroupKey() const = 0;
    virtual int Index() const = 0;
    virtual base::Bytes PublicShare() const = 0;
    virtual threshold::SchemeID SchemeID() const = 0;
    virtual int Threshold() const = 0;
    virtual int TotalParties() const = 0;
};

class Signature {
public:
    virtual ~Signature() = default;
    virtual base::Bytes Bytes() const = 0;
    virtual threshold::SchemeID SchemeID() const = 0;
};

class SignatureShare {
public:
    virtual ~SignatureShare() = default;
    virtual base::Bytes Bytes() const = 0;
    virtual int Index() const = 0;
    virtual threshold::SchemeID SchemeID() const = 0;
};

// What one party sends the others in the first signing round.
class NonceCommitment {
public:
    virtual ~NonceCommitment() = default;
    virtual base::Bytes Bytes() const = 0;
    virtual int FromParty() const = 0;
};

// What one party keeps to itself from the first signing round.
class NonceState {
public:
    virtual ~NonceState() = default;
    virtual base::Bytes Bytes() const = 0;
    virtual int FromParty() const = 0;
};

// The results of the first signing round; a scheme without one leaves both empty.
struct Nonce {
    std::shared_ptr<const NonceCommitment> Commitment;
    std::shared_ptr<const NonceState> State;
};

// One party's signing role over its key share.
class Signer {
public:
    virtual ~Signer() = default;
    virtual int Index() const = 0;
    virtual std::shared_ptr<const threshold::KeyShare> KeyShare() const = 0;
    [[nodiscard]] virtual base::Result<Nonce> NonceGen(const base::Context& ctx) const = 0;
    virtual base::Bytes PublicShare() const = 0;
    // Signs message for the set of party indices taking part.
    [[nodiscard]] virtual base::Result<std::shared_ptr<const SignatureShare>> SignShare(
        const base::Context& ctx,
        base::ByteView message,
        std::span<const int> signers,
        const std::shared_ptr<const NonceState>& nonce) const = 0;
};

// Combines signature shares under one group key.
class Aggregator {
public:
    virtual ~Aggregator() = default;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const Signature>> Aggregate(
        const base::Context& ctx,
        base::ByteView message,
        std::span<const std::shared_ptr<const SignatureShare>> shares,
        std::span<const std::shared_ptr<const NonceCommitment>> commitments) const = 0;
    virtual std::shared_ptr<const PublicKey> GroupKey() const = 0;
    [[nodiscard]] virtual base::Result<void> VerifyShare(base::ByteView message,
                                                         const SignatureShare& share,
                                                         base::ByteView publicShare) const = 0;
};

class Verifier {
public:
    virtual ~Verifier() = default;
    virtual std::shared_ptr<const PublicKey> GroupKey() const = 0;
    virtual bool Verify(base::ByteView message, const Signature& sig) const = 0;
    virtual bool VerifyBytes(base::ByteView message, base::ByteView sig) const = 0;
};

class DKGMessage {
public:
    virtual ~DKGMessage() = default;
    virtual base::Bytes Bytes() const = 0;
    virtual int FromParty() const = 0;
    virtual int Round() const = 0;
};

using DKGMessages = std::map<int, std::shared_ptr<const DKGMessage>>;

// One party's distributed key generation; stateful, used by one thread.
class DKG {
public:
    virtual ~DKG() = default;
    virtual std::shared_ptr<const PublicKey> GroupKey() const = 0;
    virtual int NumRounds() const = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const DKGMessage>> Round1(
        const base::Context& ctx) = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const DKGMessage>> Round2(
        const base::Context& ctx, const DKGMessages& messages) = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const KeyShare>> Round3(
        const base::Context& ctx, const DKGMessages& messages) = 0;
};

struct DealtShares {
    std::vector<std::shared_ptr<const KeyShare>> Shares;
    std::shared_ptr<const PublicKey> GroupKey;
};

class TrustedDealer {
public:
    virtual ~TrustedDealer() = default;
    [[nodiscard]] virtual base::Result<DealtShares> GenerateShares(const base::Context& ctx) = 0;
};

// One stateless object per scheme.
class Scheme {
public:
    virtual ~Scheme() = default;
    virtual SchemeID ID() const = 0;
    virtual int KeyShareSize() const = 0;
    virtual std::string Name() const = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const Aggregator>> NewAggregator(
        std::shared_ptr<const PublicKey> groupKey) const = 0;
    [[nodiscard]] virtual base::Result<std::unique_ptr<DKG>> NewDKG(const DKGConfig& cfg) const = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const Signer>> NewSigner(
        std::shared_ptr<const KeyShare> share) const = 0;
    [[nodiscard]] virtual base::Result<std::unique_ptr<TrustedDealer>> NewTrustedDealer(
        const DealerConfig& cfg) const = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const Verifier>> NewVerifier(
        std::shared_ptr<const PublicKey> groupKey) const = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const KeyShare>> ParseKeyShare(
        base::ByteView data) const = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const PublicKey>> ParsePublicKey(
        base::ByteView data) const = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const Signature>> ParseSignature(
        base::ByteView data) const = 0;
    [[nodiscard]] virtual base::Result<std::shared_ptr<const SignatureShare>> ParseSignatureShare(
        base::ByteView data) const = 0;
    virtual int PublicKeySize() const = 0;
    virtual int SignatureShareSize() const = 0;
    virtual int SignatureSize() const = 0;
};

}  // namespace threshold
