#include "crypto/zk/fac.h"

#include "crypto/paillier/params.h"
#include "crypto/zk/codec.h"
#include "crypto/zk/sigma_internal.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using paillier::kEll;
using paillier::kEpsilon;
using paillier::kModulusBits;

Transcript transcript(const ProofContext& ctx, const FacStatement& st, const FacProof& p) {
    Transcript t = sigma::NewRangeTranscript("cggmp21/fac/v1", ctx, st.Key.N());
    t.AppendInt("P", p.P);
    t.AppendInt("Q", p.Q);
    t.AppendInt("A", p.A);
    t.AppendInt("B", p.B);
    t.AppendInt("T", p.T);
    t.AppendInt("sigma", p.Sigma);
    return t;
}

base::Result<void> verify(const ProofContext& ctx, const FacStatement& st, const FacProof& p) {
    const paillier::PedersenParams& v = sigma::VerifierParams(ctx);
    const Int& nh = v.N();
    const Int& n0 = st.Key.N();
    const Int n0nh = n0 * nh;
    const Int sigmaBound = sigma::Scaled(kEll, n0nh);
    // The masks of p and q reach 2^(ℓ+ε)·√N0, and e·p stays below 2^(kChallengeBits+1)·√N0.
    const Int zBound = sigma::Scaled(kEll + kEpsilon + 1, sigma::ISqrt(n0));
    const Int wBound = sigma::Scaled(kEll + kEpsilon + 1, nh);
    const Int vBound = sigma::Scaled(kEll + kEpsilon + 1, n0nh);
    sigma::Checks checks;
    checks.Unit("P", p.P, nh, nh, "Z*_Nhat");
    checks.Unit("Q", p.Q, nh, nh, "Z*_Nhat");
    checks.Unit("A", p.A, nh, nh, "Z*_Nhat");
    checks.Unit("B", p.B, nh, nh, "Z*_Nhat");
    checks.Unit("T", p.T, nh, nh, "Z*_Nhat");
    checks.Range("sigma", p.Sigma, sigmaBound);
    checks.Range("z1", p.Z1, zBound);
    checks.Range("z2", p.Z2, zBound);
    checks.Range("w1", p.W1, wBound);
    checks.Range("w2", p.W2, wBound);
    checks.Range("v", p.V, vBound);
    if (auto bad = checks.FirstFailure()) return sigma::Reject(*bad);

    const Int e = sigma::Challenge(transcript(ctx, st, p));
    const Int& one = sigma::One();
    const bn::Modulus& m = v.NModulus();
    if (!sigma::ProductsEqual({{v.S(), p.Z1}, {v.T(), p.W1}}, {{p.A, one}, {p.P, e}}, m)) {
        return sigma::Reject("s^z1 t^w1 != A P^e mod Nhat");
    }
    if (!sigma::ProductsEqual({{v.S(), p.Z2}, {v.T(), p.W2}}, {{p.B, one}, {p.Q, e}}, m)) {
        return sigma::Reject("s^z2 t^w2 != B Q^e mod Nhat");
    }
    // R = s^N0 t^σ, so T·R^e = T·s^(e·N0)·t^(e·σ).
    const Int eN0 = e * n0;
    const Int eSigma = e * p.Sigma;
    if (!sigma::ProductsEqual({{p.Q, p.Z1}, {v.T(), p.V}},
                              {{p.T, one}, {v.S(), eN0}, {v.T(), eSigma}}, m)) {
        return sigma::Reject("Q^z1 t^v != T R^e mod Nhat");
    }
    return base::Ok();
}

}  // namespace

base::Bytes FacProof::Encode() const {
    ProofWriter w(ProofKind::kFac);
    for (const Int* f : {&P, &Q, &A, &B, &T, &Sigma, &Z1, &Z2, &W1, &W2, &V})
        w.Int(*f);
    return std::move(w).Finish();
}

FacProof ProveFac(const ProofContext& ctx, const FacStatement& st, const FacWitness& w) {
    const paillier::PedersenParams& v = sigma::VerifierParams(ctx);
    const bn::Modulus& nh = v.NModulus();
    const Int& n0 = st.Key.N();
    const Int n0nh = n0 * v.N();

    const Int zBound = sigma::Scaled(kEll + kEpsilon, sigma::ISqrt(n0));
    const Secret alpha = bn::RandomSymmetric(zBound);
    const Secret beta = bn::RandomSymmetric(zBound);
    const Int secretBound = sigma::Scaled(kEll, v.N());
    const Secret mu = bn::RandomSymmetric(secretBound);
    const Secret nu = bn::RandomSymmetric(secretBound);
    const Secret sig = bn::RandomSymmetric(sigma::Scaled(kEll, n0nh));
    const Secret r = bn::RandomSymmetric(sigma::Scaled(kEll + kEpsilon, n0nh));
    const Int maskBound = sigma::Scaled(kEll + kEpsilon, v.N());
    const Secret x = bn::RandomSymmetric(maskBound);
    const Secret y = bn::RandomSymmetric(maskBound);

    const sigma::Committer com(v);
    FacProof p;
    p.P = com.Commit(w.P, mu);
    p.Q = com.Commit(w.Q, nu);
    p.A = com.Commit(alpha, x);
    p.B = com.Commit(beta, y);
    const Secret qa = bn::SignedBase(p.Q, nh).Pow(alpha);
    p.T = bn::ModMul(qa, com.T().Pow(r), v.N()).Reveal();
    // σ travels in the clear: R = s^N0 t^σ is the verifier's to compute.
    p.Sigma = sig.Reveal();
    const Int e = sigma::Challenge(transcript(ctx, st, p));
    const Secret sigHat = bn::Sub(sig, bn::Mul(nu, w.P));
    p.Z1 = bn::Add(alpha, bn::Mul(e, w.P)).Reveal();
    p.Z2 = bn::Add(beta, bn::Mul(e, w.Q)).Reveal();
    p.W1 = bn::Add(x, bn::Mul(e, mu)).Reveal();
    p.W2 = bn::Add(y, bn::Mul(e, nu)).Reveal();
    p.V = bn::Add(r, bn::Mul(e, sigHat)).Reveal();
    return p;
}

base::Result<void> VerifyFac(const ProofContext& ctx,
                             const FacStatement& st,
                             const FacProof& proof) {
    auto ok = verify(ctx, st, proof);
    if (!ok) return base::FailWrap(std::move(ok.error()), "verify fac");
    return ok;
}

base::Result<FacProof> DecodeFacProof(base::ByteView data) {
    constexpr unsigned kZBits = kEll + kEpsilon + 1 + kModulusBits / 2;
    constexpr unsigned kWBits = kEll + kEpsilon + 1 + kModulusBits;
    ProofReader r(data, ProofKind::kFac);
    FacProof p{.P = r.Int("P", kModulusBits),
               .Q = r.Int("Q", kModulusBits),
               .A = r.Int("A", kModulusBits),
               .B = r.Int("B", kModulusBits),
               .T = r.Int("T", kModulusBits),
               .Sigma = r.Int("sigma", kEll + 2 * kModulusBits),
               .Z1 = r.Int("z1", kZBits),
               .Z2 = r.Int("z2", kZBits),
               .W1 = r.Int("w1", kWBits),
               .W2 = r.Int("w2", kWBits),
               .V = r.Int("v", kWBits + kModulusBits)};
    if (auto ok = r.Finish(); !ok) return base::FailWrap(std::move(ok.error()), "decode fac proof");
    return p;
}

}  // namespace crypto::zk
