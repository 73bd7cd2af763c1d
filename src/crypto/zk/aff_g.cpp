#include "crypto/zk/aff_g.h"

#include "crypto/paillier/params.h"
#include "crypto/zk/codec.h"
#include "crypto/zk/sigma_internal.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using paillier::kEll;
using paillier::kEllPrime;
using paillier::kEpsilon;

// 2^(ℓ′+ε): the range of β, y's mask.
const Int& yBound() {
    static const Int b = Int::Pow2(kEllPrime + kEpsilon);
    return b;
}

Transcript transcript(const ProofContext& ctx, const AffGStatement& st, const AffGProof& p) {
    Transcript t = NewTranscript("cggmp21/aff-g/v1", ctx);
    t.AppendU64("ell", kEll);
    t.AppendU64("ell'", kEllPrime);
    t.AppendU64("epsilon", kEpsilon);
    t.AppendInt("N0", st.Key0.N());
    t.AppendInt("N1", st.Key1.N());
    t.AppendInt("C", st.C);
    t.AppendInt("D", st.D);
    t.AppendInt("Y", st.Y);
    t.AppendPoint("X", st.X);
    t.AppendInt("A", p.A);
    t.AppendPoint("Bx", p.Bx);
    t.AppendInt("By", p.By);
    t.AppendInt("E", p.E);
    t.AppendInt("S", p.S);
    t.AppendInt("F", p.F);
    t.AppendInt("T", p.T);
    return t;
}

// The verifier's bounds on the responses.
struct Bounds {
    Int Z1, Z2, Masked;
};

// The checks of the statement and the proof's fields, before anything else touches them.
void addChecks(sigma::Checks& c,
               const AffGStatement& st,
               const AffGProof* p,
               const paillier::PedersenParams& v,
               const Bounds& b) {
    const paillier::PublicKey& k0 = st.Key0;
    const paillier::PublicKey& k1 = st.Key1;
    c.Ciphertext("C", st.C, k0);
    c.Ciphertext("D", st.D, k0);
    c.Unit("Y", st.Y, k1.NSquared(), k1.N(), "Z*_N1^2");
    c.NotIdentity("X", st.X);
    if (!p) return;
    c.Ciphertext("A", p->A, k0);
    c.NotIdentity("Bx", p->Bx);
    c.Unit("By", p->By, k1.NSquared(), k1.N(), "Z*_N1^2");
    c.Commitment("E", p->E, v);
    c.Commitment("S", p->S, v);
    c.Commitment("F", p->F, v);
    c.Commitment("T", p->T, v);
    c.Range("z1", p->Z1, b.Z1);
    c.Range("z2", p->Z2, b.Z2);
    c.Range("z3", p->Z3, b.Masked);
    c.Range("z4", p->Z4, b.Masked);
    c.Nonce("w", p->W, k0);
    c.Unit("wy", p->WY, k1.N(), k1.N(), "Z*_N1");
}

base::Result<void> verify(const ProofContext& ctx, const AffGStatement& st, const AffGProof& p) {
    const paillier::PedersenParams& v = sigma::VerifierParams(ctx);
    const paillier::PublicKey& k0 = st.Key0;
    const paillier::PublicKey& k1 = st.Key1;
    const Bounds bounds{sigma::ResponseBound(kEll), sigma::ResponseBound(kEllPrime),
                        sigma::MaskedBound(kEll, v)};
    sigma::Checks checks;
    addChecks(checks, st, &p, v, bounds);
    if (auto bad = checks.FirstFailure()) return sigma::Reject(*bad);

    const Int e = sigma::Challenge(transcript(ctx, st, p));
    const Int& one = sigma::One();
    if (Point::Generator().Mul(p.Z1) != p.Bx + st.X.Mul(e)) {
        return sigma::Reject("z1 G != Bx + e X");
    }
    const Int g0 = k0.GeneratorPower(p.Z2);
    if (!sigma::ProductsEqual({{st.C, p.Z1}, {g0, one}, {p.W, k0.N()}}, {{p.A, one}, {st.D, e}},
                              k0.N2Modulus())) {
        return sigma::Reject("C^z1 (1+N0)^z2 w^N0 != A D^e mod N0^2");
    }
    const Int g1 = k1.GeneratorPower(p.Z2);
    if (!sigma::ProductsEqual({{g1, one}, {p.WY, k1.N()}}, {{p.By, one}, {st.Y, e}},
                              k1.N2Modulus())) {
        return sigma::Reject("(1+N1)^z2 wy^N1 != By Y^e mod N1^2");
    }
    if (!sigma::OpensCommitment(v, p.Z1, p.Z3, p.E, p.S, e)) {
        return sigma::Reject("s^z1 t^z3 != E S^e mod Nhat");
    }
    if (!sigma::OpensCommitment(v, p.Z2, p.Z4, p.F, p.T, e)) {
        return sigma::Reject("s^z2 t^z4 != F T^e mod Nhat");
    }
    return base::Ok();
}

}  // namespace

base::Bytes AffGProof::Encode() const {
    ProofWriter w(ProofKind::kAffG);
    w.Int(A);
    w.Point(Bx);
    for (const Int* f : {&By, &E, &S, &F, &T, &Z1, &Z2, &Z3, &Z4, &W, &WY})
        w.Int(*f);
    return std::move(w).Finish();
}

base::Result<AffGProof> ProveAffG(const ProofContext& ctx,
                                  const AffGStatement& st,
                                  const AffGWitness& w) {
    const paillier::PedersenParams& v = sigma::VerifierParams(ctx);
    const paillier::PublicKey& k0 = st.Key0;
    const paillier::PublicKey& k1 = st.Key1;
    sigma::Checks checks;
    addChecks(checks, st, nullptr, v, Bounds{});
    if (auto bad = checks.FirstFailure()) return sigma::Invalid("prove aff-g: " + *bad);

    const Secret alpha = bn::RandomSymmetric(sigma::SlackBound());
    const Secret beta = bn::RandomSymmetric(yBound());
    const Secret r = bn::RandomUnit(k0.N());
    const Secret ry = bn::RandomUnit(k1.N());
    const Int maskBound = sigma::Scaled(kEll + kEpsilon, v.N());
    const Int secretBound = sigma::Scaled(kEll, v.N());
    const Secret gamma = bn::RandomSymmetric(maskBound);
    const Secret m = bn::RandomSymmetric(secretBound);
    const Secret delta = bn::RandomSymmetric(maskBound);
    const Secret mu = bn::RandomSymmetric(secretBound);

    const sigma::Committer com(v);
    AffGProof p;
    const bn::Secret ca = bn::SignedBase(st.C, k0.N2Modulus()).Pow(alpha);
    p.A = bn::ModMul(ca, k0.Encrypt(beta, r), k0.NSquared()).Reveal();
    p.Bx = Point::BaseMul(alpha);
    // α ≡ 0 (mod q) has no chance worth a branch of its own; refuse rather than abort.
    if (p.Bx.IsIdentity()) return sigma::Invalid("prove aff-g: mask is a multiple of the order");
    p.By = sigma::EncryptUnder(k1, w.Own, beta, ry);
    p.E = com.Commit(alpha, gamma);
    p.S = com.Commit(w.X, m);
    p.F = com.Commit(beta, delta);
    p.T = com.Commit(w.Y, mu);
    const Int e = sigma::Challenge(transcript(ctx, st, p));
    p.Z1 = sigma::Respond(alpha, e, w.X);
    p.Z2 = sigma::Respond(beta, e, w.Y);
    p.Z3 = sigma::Respond(gamma, e, m);
    p.Z4 = sigma::Respond(delta, e, mu);
    p.W = sigma::RespondNonce(r, w.Rho, e, k0);
    p.WY = sigma::RespondNonce(ry, w.RhoY, e, k1);
    return p;
}

base::Result<void> VerifyAffG(const ProofContext& ctx,
                              const AffGStatement& st,
                              const AffGProof& proof) {
    auto ok = verify(ctx, st, proof);
    if (!ok) return base::FailWrap(std::move(ok.error()), "verify aff-g");
    return ok;
}

base::Result<AffGProof> DecodeAffGProof(base::ByteView data) {
    using sigma::kCiphertextBits;
    using sigma::kResidueBits;
    ProofReader r(data, ProofKind::kAffG);
    AffGProof p{.A = r.Int("A", kCiphertextBits),
                .Bx = r.Point("Bx"),
                .By = r.Int("By", kCiphertextBits),
                .E = r.Int("E", kResidueBits),
                .S = r.Int("S", kResidueBits),
                .F = r.Int("F", kResidueBits),
                .T = r.Int("T", kResidueBits),
                .Z1 = r.Int("z1", sigma::ResponseBits(kEll)),
                .Z2 = r.Int("z2", sigma::ResponseBits(kEllPrime)),
                .Z3 = r.Int("z3", sigma::MaskedResponseBits(kEll)),
                .Z4 = r.Int("z4", sigma::MaskedResponseBits(kEll)),
                .W = r.Int("w", kResidueBits),
                .WY = r.Int("wy", kResidueBits)};
    if (auto ok = r.Finish(); !ok) {
        return base::FailWrap(std::move(ok.error()), "decode aff-g proof");
    }
    return p;
}

}  // namespace crypto::zk
