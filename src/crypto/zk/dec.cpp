#include "crypto/zk/dec.h"

#include "crypto/zk/plaintext_log_internal.h"

namespace crypto::zk {
namespace {

// The log* proof's shape with the wider range of the sums presigning decrypts.
constexpr sigma::PlaintextLogKind kDec{"dec", "cggmp21/dec/v1", {"L", kDecBits}, ProofKind::kDec};

}  // namespace

base::Bytes DecProof::Encode() const {
    return sigma::EncodePlaintextLog(kDec, sigma::CopyOf(*this));
}

base::Result<DecProof> ProveDec(const ProofContext& ctx,
                                const DecStatement& st,
                                const DecWitness& w) {
    return sigma::Adopt<DecProof>(
        sigma::ProvePlaintextLog(kDec, ctx, sigma::ViewOf(st), w.Y, w.Rho, nullptr));
}

base::Result<void> VerifyDec(const ProofContext& ctx,
                             const DecStatement& st,
                             const DecProof& proof) {
    return sigma::VerifyPlaintextLog(kDec, ctx, sigma::ViewOf(st), sigma::CopyOf(proof));
}

base::Result<DecProof> DecodeDecProof(base::ByteView data) {
    return sigma::Adopt<DecProof>(sigma::DecodePlaintextLog(kDec, data));
}

}  // namespace crypto::zk
