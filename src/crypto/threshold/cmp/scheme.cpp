#include "crypto/threshold/cmp/scheme.h"

#include <fmt/format.h>

#include <algorithm>

#include "crypto/threshold/registry.h"

namespace threshold::cmp {

const base::Error ErrNoTransport = base::Error::Sentinel("cmp: no transport to the other parties");

namespace {

namespace zk = crypto::zk;

const base::Error ErrNotSupported =
    base::Error::Sentinel("cmp: operation not offered by this scheme");

class CmpSignature final : public threshold::Signature {
public:
    explicit CmpSignature(base::Bytes b) : b_(std::move(b)) {}
    base::Bytes Bytes() const override { return b_; }
    threshold::SchemeID SchemeID() const override { return SchemeCMP; }

private:
    base::Bytes b_;
};

}  // namespace

base::Bytes GroupKey::Bytes() const {
    const auto b = EncodeGroupKey(p_);
    return base::Bytes(b.begin(), b.end());
}

bool GroupKey::Equal(const threshold::PublicKey& other) const {
    const auto* o = dynamic_cast<const GroupKey*>(&other);
    return o != nullptr && o->p_ == p_;
}

std::shared_ptr<const threshold::PublicKey> KeyShare::GroupKey() const {
    return std::make_shared<const cmp::GroupKey>(share_->GroupKey);
}

base::Bytes KeyShare::PublicShare() const {
    const auto b = share_->Self().PublicShare.Encode();
    return base::Bytes(b.begin(), b.end());
}

base::Result<std::shared_ptr<const threshold::Signature>> Aggregator::Aggregate(
    const base::Context&,
    base::ByteView,
    std::span<const std::shared_ptr<const threshold::SignatureShare>>,
    std::span<const std::shared_ptr<const NonceCommitment>>) const {
    return base::Fail(ErrNotSupported);
}

base::Result<void> Aggregator::VerifyShare(base::ByteView,
                                           const threshold::SignatureShare&,
                                           base::ByteView) const {
    return base::Fail(ErrNotSupported);
}

base::Result<std::shared_ptr<const threshold::Aggregator>> Scheme::NewAggregator(
    std::shared_ptr<const threshold::PublicKey> groupKey) const {
    auto key = std::dynamic_pointer_cast<const GroupKey>(groupKey);
    if (!key) return base::Fail(ErrInvalidPublicKey);
    return std::make_shared<const Aggregator>(std::move(key));
}

base::Result<std::unique_ptr<DKG>> Scheme::NewDKG(const DKGConfig&) const {
    return base::Fail(ErrNotSupported);
}

base::Result<std::shared_ptr<const threshold::Signer>> Scheme::NewSigner(
    std::shared_ptr<const threshold::KeyShare> share) const {
    if (!std::dynamic_pointer_cast<const KeyShare>(share)) return base::Fail(ErrInvalidKeyShare);
    return base::Fail(ErrNoTransport);
}

base::Result<std::unique_ptr<TrustedDealer>> Scheme::NewTrustedDealer(const DealerConfig&) const {
    return base::Fail(ErrNotSupported);
}

base::Result<std::shared_ptr<const Verifier>> Scheme::NewVerifier(
    std::shared_ptr<const threshold::PublicKey>) const {
    return base::Fail(ErrNotSupported);
}

base::Result<std::shared_ptr<const threshold::KeyShare>> Scheme::ParseKeyShare(
    base::ByteView data) const {
    auto s = ParseShare(data);
    if (!s) return base::Fail(std::move(s.error()));
    return std::make_shared<const KeyShare>(std::make_shared<const Share>(std::move(*s)));
}

base::Result<std::shared_ptr<const threshold::PublicKey>> Scheme::ParsePublicKey(
    base::ByteView data) const {
    auto p = ParseGroupKey(data);
    if (!p) return base::Fail(std::move(p.error()));
    return std::make_shared<const GroupKey>(*p);
}

base::Result<std::shared_ptr<const threshold::Signature>> Scheme::ParseSignature(
    base::ByteView data) const {
    if (data.size() != kSignatureSize || data[64] > 1) return base::Fail(ErrDataTooShort);
    return std::make_shared<const CmpSignature>(base::Bytes(data.begin(), data.end()));
}

base::Result<std::shared_ptr<const threshold::SignatureShare>> Scheme::ParseSignatureShare(
    base::ByteView) const {
    return base::Fail(ErrNotSupported);
}

void RegisterThisScheme() {
    RegisterScheme(std::make_shared<const Scheme>());
}

namespace {

// Runs while the process starts, before main; the object library is linked straight into each
// executable, so the linker keeps this unreferenced initialiser.
[[maybe_unused]] const bool kRegistered = (RegisterThisScheme(), true);

}  // namespace

}  // namespace threshold::cmp
