#include "crypto/zk/log_star.h"

#include "crypto/zk/plaintext_log_internal.h"

namespace crypto::zk {
namespace {

constexpr sigma::PlaintextLogKind kLogStar{"log*", "cggmp21/log*/v1", sigma::kScalarRange,
                                           ProofKind::kLogStar};

}  // namespace

base::Bytes LogStarProof::Encode() const {
    return sigma::EncodePlaintextLog(kLogStar, sigma::CopyOf(*this));
}

base::Result<LogStarProof> ProveLogStar(const ProofContext& ctx,
                                        const LogStarStatement& st,
                                        const LogStarWitness& w) {
    return sigma::Adopt<LogStarProof>(
        sigma::ProvePlaintextLog(kLogStar, ctx, sigma::ViewOf(st), w.X, w.Rho, w.Own));
}

base::Result<void> VerifyLogStar(const ProofContext& ctx,
                                 const LogStarStatement& st,
                                 const LogStarProof& proof) {
    return sigma::VerifyPlaintextLog(kLogStar, ctx, sigma::ViewOf(st), sigma::CopyOf(proof));
}

base::Result<LogStarProof> DecodeLogStarProof(base::ByteView data) {
    return sigma::Adopt<LogStarProof>(sigma::DecodePlaintextLog(kLogStar, data));
}

}  // namespace crypto::zk
