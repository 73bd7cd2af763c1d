#include <algorithm>
#include <vector>

#include "base/context.h"
#include "crypto/threshold/registry.h"
#include "signer/signer.h"

namespace signer {

namespace {

constexpr std::uint8_t kRecoveryOffset = 27;

}  // namespace

base::Result<Signer> NewThresholdSigner(threshold::SchemeID schemeID,
                                        base::ByteView shareBytes,
                                        base::ByteView groupKeyBytes,
                                        std::shared_ptr<CosignPort> cosign) {
    auto scheme = threshold::GetScheme(schemeID);
    if (!scheme) {
        return base::FailWrapf(std::move(scheme.error()), "signer: get scheme {}",
                               threshold::String(schemeID));
    }
    auto share = (*scheme)->ParseKeyShare(shareBytes);
    if (!share) return base::FailWrap(std::move(share.error()), "signer: parse key share");
    auto groupKey = (*scheme)->ParsePublicKey(groupKeyBytes);
    if (!groupKey) return base::FailWrap(std::move(groupKey.error()), "signer: parse group key");
    return NewThresholdSigner(std::move(*scheme), std::move(*share), std::move(*groupKey),
                              std::move(cosign));
}

base::Result<Signer> NewThresholdSigner(std::shared_ptr<const threshold::Scheme> scheme,
                                        std::shared_ptr<const threshold::KeyShare> share,
                                        std::shared_ptr<const threshold::PublicKey> groupKey,
                                        std::shared_ptr<CosignPort> cosign) {
    Signer s;
    s.groupKey_ = std::move(groupKey);
    if (cosign) {
        // The co-signers run the protocol: the scheme's own signer is not needed.
        s.cosign_ = std::move(cosign);
        return s;
    }
    auto thresholdSigner = scheme->NewSigner(share);
    if (!thresholdSigner) {
        return base::FailWrap(std::move(thresholdSigner.error()), "signer: create signer");
    }
    auto aggregator = scheme->NewAggregator(s.groupKey_);
    if (!aggregator) {
        return base::FailWrap(std::move(aggregator.error()), "signer: create aggregator");
    }
    s.signer_ = std::move(*thresholdSigner);
    s.aggregator_ = std::move(*aggregator);
    return s;
}

base::Address Signer::thresholdAddress() const {
    const base::Bytes key = groupKey_->Bytes();
    const base::Hash32 hash = crypto::Keccak256({key});
    base::Address out;
    std::copy(hash.end() - out.size(), hash.end(), out.begin());
    return out;
}

// The co-signers plan the sessions, retry and check the signature: this node only hands over
// the message it derived and its digest.
base::Result<base::Bytes> Signer::signCosigned(base::ByteView data,
                                               const base::Hash32& hash) const {
    auto sig = cosign_->Cosign(data, hash);
    if (!sig) return base::FailWrap(std::move(sig.error()), "signer: cosign");
    return sig;
}

// The scheme's three calls for a share that signs alone. The calls run on the background
// context, so the service's shutdown does not cut a signature short.
base::Result<base::Bytes> Signer::signThreshold(const base::Hash32& hash) const {
    const base::Context& ctx = base::Context::Background();
    auto nonce = signer_->NonceGen(ctx);
    if (!nonce) return base::FailWrap(std::move(nonce.error()), "signer: nonce gen");
    const std::vector<int> signers{signer_->Index()};
    auto share = signer_->SignShare(ctx, hash, signers, nonce->State);
    if (!share) return base::FailWrap(std::move(share.error()), "signer: sign share");
    const std::vector<std::shared_ptr<const threshold::SignatureShare>> shares{*share};
    const std::vector<std::shared_ptr<const threshold::NonceCommitment>> commitments{
        nonce->Commitment};
    auto sig = aggregator_->Aggregate(ctx, hash, shares, commitments);
    if (!sig) return base::FailWrap(std::move(sig.error()), "signer: aggregate");
    base::Bytes result = (*sig)->Bytes();
    // A 65-byte signature is taken as R ‖ S ‖ recovery id, whose id the contract reads as 27/28.
    if (result.size() == crypto::kSignatureLength && result.back() < kRecoveryOffset) {
        result.back() += kRecoveryOffset;
    }
    return result;
}

}  // namespace signer
