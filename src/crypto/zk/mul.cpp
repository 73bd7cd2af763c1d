#include "crypto/zk/mul.h"

#include "crypto/paillier/params.h"
#include "crypto/zk/codec.h"
#include "crypto/zk/sigma_internal.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using paillier::kModulusBits;

Transcript transcript(const ProofContext& ctx, const MulStatement& st, const MulProof& p) {
    // One proof for all verifiers: none of their parameters enters it.
    Transcript t = NewTranscript("cggmp21/mul/v1", {ctx.SessionID, ctx.Prover, nullptr});
    t.AppendInt("N", st.Key.N());
    t.AppendInt("X", st.X);
    t.AppendInt("Y", st.Y);
    t.AppendInt("C", st.C);
    t.AppendInt("A", p.A);
    t.AppendInt("B", p.B);
    return t;
}

// N·(2^kChallengeBits + 1) bounds α + e·x for every x < N: 2^(kChallengeBits+1)·N.
Int zBoundOf(const paillier::PublicKey& k) {
    return sigma::Scaled(paillier::kChallengeBits + 1, k.N());
}

// The checks of the statement and the proof's fields, before anything else touches them.
void addChecks(sigma::Checks& c, const MulStatement& st, const MulProof* p, const Int& zBound) {
    const paillier::PublicKey& k = st.Key;
    c.Unit("X", st.X, k.NSquared(), k.N(), "Z*_N^2");
    c.Unit("Y", st.Y, k.NSquared(), k.N(), "Z*_N^2");
    c.Unit("C", st.C, k.NSquared(), k.N(), "Z*_N^2");
    if (!p) return;
    c.Unit("A", p->A, k.NSquared(), k.N(), "Z*_N^2");
    c.Unit("B", p->B, k.NSquared(), k.N(), "Z*_N^2");
    c.Range("z", p->Z, zBound);
    c.Unit("u", p->U, k.N(), k.N(), "Z*_N");
    c.Unit("v", p->V, k.N(), k.N(), "Z*_N");
}

base::Result<void> verify(const ProofContext& ctx, const MulStatement& st, const MulProof& p) {
    const paillier::PublicKey& k = st.Key;
    const Int zBound = zBoundOf(k);
    sigma::Checks checks;
    addChecks(checks, st, &p, zBound);
    if (auto bad = checks.FirstFailure()) return sigma::Reject(*bad);

    const Int e = sigma::Challenge(transcript(ctx, st, p));
    const Int& one = sigma::One();
    if (!sigma::ProductsEqual({{st.Y, p.Z}, {p.U, k.N()}}, {{p.A, one}, {st.C, e}},
                              k.N2Modulus())) {
        return sigma::Reject("Y^z u^N != A C^e mod N^2");
    }
    const Int g = k.GeneratorPower(p.Z);
    if (!sigma::ProductsEqual({{g, one}, {p.V, k.N()}}, {{p.B, one}, {st.X, e}}, k.N2Modulus())) {
        return sigma::Reject("(1+N)^z v^N != B X^e mod N^2");
    }
    return base::Ok();
}

}  // namespace

base::Bytes MulProof::Encode() const {
    ProofWriter w(ProofKind::kMul);
    for (const Int* f : {&A, &B, &Z, &U, &V})
        w.Int(*f);
    return std::move(w).Finish();
}

base::Result<MulProof> ProveMul(const ProofContext& ctx,
                                const MulStatement& st,
                                const MulWitness& w) {
    const paillier::PublicKey& k = st.Key;
    sigma::Checks checks;
    addChecks(checks, st, nullptr, Int());
    if (auto bad = checks.FirstFailure()) return sigma::Invalid("prove mul: " + *bad);

    const Secret alpha = bn::RandomBelow(k.N());
    const Secret r = bn::RandomUnit(k.N());
    const Secret s = bn::RandomUnit(k.N());
    MulProof p;
    const Secret ya = bn::SignedBase(st.Y, k.N2Modulus()).Pow(alpha);
    p.A = bn::ModMul(ya, sigma::EncryptUnder(k, w.Own, Int(), r), k.NSquared()).Reveal();
    p.B = sigma::EncryptUnder(k, w.Own, alpha, s);
    const Int e = sigma::Challenge(transcript(ctx, st, p));
    p.Z = bn::Add(alpha, bn::Mul(e, w.X)).Reveal();
    p.U = bn::ModMul(r, sigma::PowPublicExponent(w.Rho, e, k.NModulus()), k.N()).Reveal();
    p.V = bn::ModMul(s, sigma::PowPublicExponent(w.RhoX, e, k.NModulus()), k.N()).Reveal();
    return p;
}

base::Result<void> VerifyMul(const ProofContext& ctx,
                             const MulStatement& st,
                             const MulProof& proof) {
    auto ok = verify(ctx, st, proof);
    if (!ok) return base::FailWrap(std::move(ok.error()), "verify mul");
    return ok;
}

base::Result<MulProof> DecodeMulProof(base::ByteView data) {
    ProofReader r(data, ProofKind::kMul);
    MulProof p{.A = r.Int("A", 2 * kModulusBits),
               .B = r.Int("B", 2 * kModulusBits),
               .Z = r.Int("z", kModulusBits + paillier::kChallengeBits + 2),
               .U = r.Int("u", kModulusBits),
               .V = r.Int("v", kModulusBits)};
    if (auto ok = r.Finish(); !ok) return base::FailWrap(std::move(ok.error()), "decode mul proof");
    return p;
}

}  // namespace crypto::zk
