#include "crypto/threshold/bls/scheme.h"

#include <blst.h>

#include <algorithm>
#include <climits>
#include <set>

#include "crypto/bls/ciphersuite.h"
#include "crypto/threshold/bls/lagrange.h"
#include "crypto/threshold/registry.h"

namespace threshold::bls {

namespace {

constexpr std::size_t kSecretOffset = 0;
constexpr std::size_t kPublicShareOffset = 32;
constexpr std::size_t kGroupKeyOffset = 80;
constexpr std::size_t kIndexOffset = 128;

bool verifySignature(const ::bls::PublicKey& pk,
                     base::ByteView message,
                     const ::bls::Signature& sig) {
    return blst_core_verify_pk_in_g1(&pk.Point(), &sig.Point(), true, message.data(),
                                     message.size(),
                                     reinterpret_cast<const byte*>(::bls::kDstSignature.data()),
                                     ::bls::kDstSignature.size(), nullptr, 0) == BLST_SUCCESS;
}

}  // namespace

base::Bytes PublicKey::Bytes() const {
    return ::bls::PublicKeyToCompressedBytes(key_.get());
}

bool PublicKey::Equal(const threshold::PublicKey& other) const {
    const auto* o = dynamic_cast<const PublicKey*>(&other);
    return o != nullptr && Bytes() == o->Bytes();
}

base::Bytes SignatureShare::Bytes() const {
    base::Bytes out(kSignatureShareSize);
    const auto index = static_cast<std::uint32_t>(index_);
    out[0] = static_cast<std::uint8_t>(index >> 24);
    out[1] = static_cast<std::uint8_t>(index >> 16);
    out[2] = static_cast<std::uint8_t>(index >> 8);
    out[3] = static_cast<std::uint8_t>(index);
    const base::Bytes sig = ::bls::SignatureToBytes(sig_.get());
    std::copy(sig.begin(), sig.end(), out.begin() + 4);
    return out;
}

KeyShare::KeyShare(int index,
                   int threshold,
                   int totalParties,
                   ::bls::SecretKeyPtr secretShare,
                   ::bls::PublicKeyPtr publicShare,
                   std::shared_ptr<const bls::PublicKey> groupKey)
    : index_(index),
      threshold_(threshold),
      totalParties_(totalParties),
      secretShare_(std::move(secretShare)),
      publicShare_(std::move(publicShare)),
      groupKey_(std::move(groupKey)) {}

base::Bytes KeyShare::Bytes() const {
    base::Bytes out;
    out.reserve(kKeyShareSize);
    base::Bytes secret = ::bls::SecretKeyToBytes(secretShare_.get());
    out.insert(out.end(), secret.begin(), secret.end());
    base::SecureZero(secret);
    const base::Bytes pub = ::bls::PublicKeyToCompressedBytes(publicShare_.get());
    out.insert(out.end(), pub.begin(), pub.end());
    const base::Bytes group = groupKey_->Bytes();
    out.insert(out.end(), group.begin(), group.end());
    out.push_back(static_cast<std::uint8_t>(index_));
    out.push_back(static_cast<std::uint8_t>(threshold_));
    out.push_back(static_cast<std::uint8_t>(totalParties_ >> 8));
    out.push_back(static_cast<std::uint8_t>(totalParties_));
    return out;
}

base::Bytes KeyShare::PublicShare() const {
    return ::bls::PublicKeyToCompressedBytes(publicShare_.get());
}

base::Result<std::shared_ptr<const KeyShare>> DecodeKeyShare(base::ByteView data) {
    if (data.size() < static_cast<std::size_t>(kKeyShareSize)) return base::Fail(ErrDataTooShort);
    auto secret = ::bls::SecretKeyFromBytes(data.subspan(kSecretOffset, ::bls::kSecretKeyLen));
    auto pub =
        ::bls::PublicKeyFromCompressedBytes(data.subspan(kPublicShareOffset, ::bls::kPublicKeyLen));
    auto group =
        ::bls::PublicKeyFromCompressedBytes(data.subspan(kGroupKeyOffset, ::bls::kPublicKeyLen));
    if (!secret || !pub || !group) return base::Fail(ErrInvalidKeyShare);
    const int index = data[kIndexOffset];
    const int threshold = data[kIndexOffset + 1];
    const int totalParties = data[kIndexOffset + 2] * 256 + data[kIndexOffset + 3];
    return std::make_shared<const KeyShare>(index, threshold, totalParties, std::move(*secret),
                                            std::move(*pub),
                                            std::make_shared<const PublicKey>(std::move(*group)));
}

base::Result<Nonce> Signer::NonceGen(const base::Context&) const {
    return Nonce{};
}

base::Result<std::shared_ptr<const threshold::SignatureShare>> Signer::SignShare(
    const base::Context&,
    base::ByteView message,
    std::span<const int>,
    const std::shared_ptr<const NonceState>&) const {
    auto sig = ::bls::Sign(share_->SecretShare().get(), message);
    if (!sig) return base::Fail(std::move(sig.error()));
    return std::make_shared<const SignatureShare>(share_->Index(), std::move(*sig));
}

base::Result<std::shared_ptr<const threshold::Signature>> Aggregator::Aggregate(
    const base::Context&,
    base::ByteView,
    std::span<const std::shared_ptr<const threshold::SignatureShare>> shares,
    std::span<const std::shared_ptr<const NonceCommitment>>) const {
    if (shares.empty()) return base::Fail(ErrInsufficientShares);
    std::vector<std::shared_ptr<const SignatureShare>> own;
    std::vector<std::uint64_t> points;
    std::set<int> seen;
    own.reserve(shares.size());
    points.reserve(shares.size());
    for (const auto& share : shares) {
        auto s = std::dynamic_pointer_cast<const SignatureShare>(share);
        if (s == nullptr || s->Sig() == nullptr || s->Index() < 0 ||
            !seen.insert(s->Index()).second) {
            return base::Fail(ErrInvalidSignatureShare);
        }
        points.push_back(static_cast<std::uint64_t>(s->Index()) + 1);
        own.push_back(std::move(s));
    }
    const std::vector<blst_fr> lambdas = ComputeLagrangeCoefficients(points);
    if (std::all_of(lambdas.begin(), lambdas.end(), IsScalarOne)) {
        std::vector<::bls::SignaturePtr> sigs;
        sigs.reserve(own.size());
        for (const auto& s : own)
            sigs.push_back(s->Sig());
        auto sum = ::bls::AggregateSignatures(sigs);
        if (!sum) return base::Fail(std::move(sum.error()));
        return std::make_shared<const Signature>(std::move(*sum));
    }
    auto sig = AggregateWithLagrange(own, lambdas);
    if (!sig) return base::Fail(std::move(sig.error()));
    return std::shared_ptr<const threshold::Signature>(std::move(*sig));
}

base::Result<void> Aggregator::VerifyShare(base::ByteView message,
                                           const threshold::SignatureShare& share,
                                           base::ByteView publicShare) const {
    const auto* s = dynamic_cast<const SignatureShare*>(&share);
    if (s == nullptr || s->Sig() == nullptr) return base::Fail(ErrInvalidSignatureShare);
    auto pk = ::bls::PublicKeyFromCompressedBytes(publicShare);
    if (!pk) return base::Fail(threshold::ErrInvalidPublicKey);
    if (!verifySignature(**pk, message, *s->Sig())) return base::Fail(ErrInvalidSignatureShare);
    return base::Ok();
}

bool Verifier::Verify(base::ByteView message, const threshold::Signature& sig) const {
    const auto* s = dynamic_cast<const Signature*>(&sig);
    return s != nullptr && s->Sig() != nullptr &&
           verifySignature(*groupKey_->Key(), message, *s->Sig());
}

bool Verifier::VerifyBytes(base::ByteView message, base::ByteView sig) const {
    auto s = ::bls::SignatureFromBytes(sig);
    return s && verifySignature(*groupKey_->Key(), message, **s);
}

base::Result<std::shared_ptr<const threshold::Aggregator>> Scheme::NewAggregator(
    std::shared_ptr<const threshold::PublicKey> groupKey) const {
    auto key = std::dynamic_pointer_cast<const PublicKey>(groupKey);
    if (key == nullptr) return base::Fail(threshold::ErrInvalidPublicKey);
    return std::make_shared<const Aggregator>(std::move(key));
}

base::Result<std::unique_ptr<DKG>> Scheme::NewDKG(const DKGConfig&) const {
    return base::Failf("threshold: BLS distributed key generation not supported");
}

base::Result<std::shared_ptr<const threshold::Signer>> Scheme::NewSigner(
    std::shared_ptr<const threshold::KeyShare> share) const {
    auto own = std::dynamic_pointer_cast<const KeyShare>(share);
    if (own == nullptr) return base::Fail(ErrInvalidKeyShare);
    return std::make_shared<const Signer>(std::move(own));
}

base::Result<std::unique_ptr<TrustedDealer>> Scheme::NewTrustedDealer(const DealerConfig&) const {
    return base::Failf("threshold: BLS trusted dealer not supported");
}

base::Result<std::shared_ptr<const threshold::Verifier>> Scheme::NewVerifier(
    std::shared_ptr<const threshold::PublicKey> groupKey) const {
    auto key = std::dynamic_pointer_cast<const PublicKey>(groupKey);
    if (key == nullptr) return base::Fail(threshold::ErrInvalidPublicKey);
    return std::make_shared<const Verifier>(std::move(key));
}

base::Result<std::shared_ptr<const threshold::KeyShare>> Scheme::ParseKeyShare(
    base::ByteView data) const {
    if (data.size() < static_cast<std::size_t>(kKeyShareSize)) return base::Fail(ErrDataTooShort);
    auto share = DecodeKeyShare(data);
    if (!share) return base::Fail(std::move(share.error()));
    return std::shared_ptr<const threshold::KeyShare>(std::move(*share));
}

base::Result<std::shared_ptr<const threshold::PublicKey>> Scheme::ParsePublicKey(
    base::ByteView data) const {
    if (data.size() != static_cast<std::size_t>(kPublicKeySize)) {
        return base::Fail(threshold::ErrInvalidPublicKey);
    }
    auto key = ::bls::PublicKeyFromCompressedBytes(data);
    if (!key) return base::Fail(threshold::ErrInvalidPublicKey);
    return std::make_shared<const PublicKey>(std::move(*key));
}

base::Result<std::shared_ptr<const threshold::Signature>> Scheme::ParseSignature(
    base::ByteView data) const {
    auto sig = ::bls::SignatureFromBytes(data);
    if (!sig) return base::Fail(std::move(sig.error()));
    return std::make_shared<const Signature>(std::move(*sig));
}

base::Result<std::shared_ptr<const threshold::SignatureShare>> Scheme::ParseSignatureShare(
    base::ByteView data) const {
    if (data.size() < static_cast<std::size_t>(kSignatureShareSize)) {
        return base::Fail(ErrDataTooShort);
    }
    if (data.size() > static_cast<std::size_t>(kSignatureShareSize)) {
        return base::Fail(ErrInvalidSignatureShare);
    }
    const std::uint32_t index = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                                (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
    auto sig = ::bls::SignatureFromBytes(data.subspan(4));
    if (index > INT_MAX || !sig) return base::Fail(ErrInvalidSignatureShare);
    return std::make_shared<const SignatureShare>(static_cast<int>(index), std::move(*sig));
}

void RegisterThisScheme() {
    RegisterScheme(std::make_shared<const Scheme>());
}

namespace {

// Runs while the process starts, before main. This object library is linked straight into
// each executable, so the linker cannot drop this unreferenced initialiser.
[[maybe_unused]] const bool kRegistered = (RegisterThisScheme(), true);

}  // namespace

}  // namespace threshold::bls
