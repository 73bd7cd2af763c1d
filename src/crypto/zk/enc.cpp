#include "crypto/zk/enc.h"

#include "crypto/paillier/params.h"
#include "crypto/zk/codec.h"
#include "crypto/zk/sigma_internal.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using paillier::kEll;

Transcript transcript(const ProofContext& ctx, const EncStatement& st, const EncProof& p) {
    Transcript t = sigma::NewRangeTranscript("cggmp21/enc/v1", ctx, st.Key.N());
    t.AppendInt("K", st.K);
    t.AppendInt("S", p.S);
    t.AppendInt("A", p.A);
    t.AppendInt("C", p.C);
    return t;
}

// The checks of the statement and the proof's fields, before anything else touches them.
void addChecks(sigma::Checks& c,
               const paillier::PublicKey& key,
               const EncStatement& st,
               const EncProof* p,
               const paillier::PedersenParams& v,
               const Int& z1Bound,
               const Int& z3Bound) {
    c.Ciphertext("K", st.K, key);
    if (!p) return;
    c.Commitment("S", p->S, v);
    c.Ciphertext("A", p->A, key);
    c.Commitment("C", p->C, v);
    c.Range("z1", p->Z1, z1Bound);
    c.Nonce("z2", p->Z2, key);
    c.Range("z3", p->Z3, z3Bound);
}

base::Result<void> verify(const ProofContext& ctx, const EncStatement& st, const EncProof& p) {
    const paillier::PedersenParams& v = sigma::VerifierParams(ctx);
    const paillier::PublicKey& key = st.Key;
    const Int z1Bound = sigma::ResponseBound(kEll);
    const Int z3Bound = sigma::MaskedBound(kEll, v);
    sigma::Checks checks;
    addChecks(checks, key, st, &p, v, z1Bound, z3Bound);
    if (auto bad = checks.FirstFailure()) return sigma::Reject(*bad);

    const Int e = sigma::Challenge(transcript(ctx, st, p));
    const Int& one = sigma::One();
    const Int g = key.GeneratorPower(p.Z1);
    if (!sigma::ProductsEqual({{g, one}, {p.Z2, key.N()}}, {{p.A, one}, {st.K, e}},
                              key.N2Modulus())) {
        return sigma::Reject("(1+N0)^z1 z2^N0 != A K^e mod N0^2");
    }
    if (!sigma::OpensCommitment(v, p.Z1, p.Z3, p.C, p.S, e)) {
        return sigma::Reject("s^z1 t^z3 != C S^e mod Nhat");
    }
    return base::Ok();
}

}  // namespace

base::Bytes EncProof::Encode() const {
    ProofWriter w(ProofKind::kEnc);
    for (const Int* f : {&S, &A, &C, &Z1, &Z2, &Z3})
        w.Int(*f);
    return std::move(w).Finish();
}

base::Result<EncProof> ProveEnc(const ProofContext& ctx,
                                const EncStatement& st,
                                const EncWitness& w) {
    const paillier::PedersenParams& v = sigma::VerifierParams(ctx);
    const paillier::PublicKey& key = st.Key;
    sigma::Checks checks;
    addChecks(checks, key, st, nullptr, v, Int(), Int());
    if (auto bad = checks.FirstFailure()) return sigma::Invalid("prove enc: " + *bad);

    const sigma::PlaintextMasks m(key, v);

    const sigma::Committer com(v);
    EncProof p;
    p.S = com.Commit(w.K, m.Mu);
    p.A = sigma::EncryptUnder(key, w.Own, m.Alpha, m.R);
    p.C = com.Commit(m.Alpha, m.Gamma);
    const Int e = sigma::Challenge(transcript(ctx, st, p));
    sigma::PlaintextResponses z = sigma::RespondPlaintext(m, e, w.K, w.Rho, key);
    p.Z1 = std::move(z.Z1);
    p.Z2 = std::move(z.Z2);
    p.Z3 = std::move(z.Z3);
    return p;
}

base::Result<void> VerifyEnc(const ProofContext& ctx,
                             const EncStatement& st,
                             const EncProof& proof) {
    auto ok = verify(ctx, st, proof);
    if (!ok) return base::FailWrap(std::move(ok.error()), "verify enc");
    return ok;
}

base::Result<EncProof> DecodeEncProof(base::ByteView data) {
    ProofReader r(data, ProofKind::kEnc);
    EncProof p{.S = r.Int("S", sigma::kResidueBits),
               .A = r.Int("A", sigma::kCiphertextBits),
               .C = r.Int("C", sigma::kResidueBits),
               .Z1 = r.Int("z1", sigma::ResponseBits(kEll)),
               .Z2 = r.Int("z2", sigma::kResidueBits),
               .Z3 = r.Int("z3", sigma::MaskedResponseBits(kEll))};
    if (auto ok = r.Finish(); !ok) return base::FailWrap(std::move(ok.error()), "decode enc proof");
    return p;
}

}  // namespace crypto::zk
