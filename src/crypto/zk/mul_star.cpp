#include "crypto/zk/mul_star.h"

#include "crypto/paillier/params.h"
#include "crypto/zk/codec.h"
#include "crypto/zk/sigma_internal.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using paillier::kEll;

Transcript transcript(const ProofContext& ctx, const MulStarStatement& st, const MulStarProof& p) {
    Transcript t = sigma::NewRangeTranscript("cggmp21/mul*/v1", ctx, st.Key.N());
    t.AppendInt("C", st.C);
    t.AppendInt("D", st.D);
    t.AppendPoint("X", st.X);
    t.AppendInt("A", p.A);
    t.AppendPoint("Bx", p.Bx);
    t.AppendInt("E", p.E);
    t.AppendInt("S", p.S);
    return t;
}

// The checks of the statement and the proof's fields, before anything else touches them.
void addChecks(sigma::Checks& c,
               const MulStarStatement& st,
               const MulStarProof* p,
               const paillier::PedersenParams& v,
               const Int& z1Bound,
               const Int& z2Bound) {
    c.Ciphertext("C", st.C, st.Key);
    c.Ciphertext("D", st.D, st.Key);
    c.NotIdentity("X", st.X);
    if (!p) return;
    c.Ciphertext("A", p->A, st.Key);
    c.NotIdentity("Bx", p->Bx);
    c.Commitment("E", p->E, v);
    c.Commitment("S", p->S, v);
    c.Range("z1", p->Z1, z1Bound);
    c.Range("z2", p->Z2, z2Bound);
    c.Nonce("w", p->W, st.Key);
}

base::Result<void> verify(const ProofContext& ctx,
                          const MulStarStatement& st,
                          const MulStarProof& p) {
    const paillier::PedersenParams& v = sigma::VerifierParams(ctx);
    const paillier::PublicKey& k = st.Key;
    const Int z1Bound = sigma::ResponseBound(kEll);
    const Int z2Bound = sigma::MaskedBound(kEll, v);
    sigma::Checks checks;
    addChecks(checks, st, &p, v, z1Bound, z2Bound);
    if (auto bad = checks.FirstFailure()) return sigma::Reject(*bad);

    const Int e = sigma::Challenge(transcript(ctx, st, p));
    const Int& one = sigma::One();
    if (Point::Generator().Mul(p.Z1) != p.Bx + st.X.Mul(e)) {
        return sigma::Reject("z1 G != Bx + e X");
    }
    if (!sigma::ProductsEqual({{st.C, p.Z1}, {p.W, k.N()}}, {{p.A, one}, {st.D, e}},
                              k.N2Modulus())) {
        return sigma::Reject("C^z1 w^N0 != A D^e mod N0^2");
    }
    if (!sigma::OpensCommitment(v, p.Z1, p.Z2, p.E, p.S, e)) {
        return sigma::Reject("s^z1 t^z2 != E S^e mod Nhat");
    }
    return base::Ok();
}

}  // namespace

base::Bytes MulStarProof::Encode() const {
    ProofWriter w(ProofKind::kMulStar);
    w.Int(A);
    w.Point(Bx);
    for (const Int* f : {&E, &S, &Z1, &Z2, &W})
        w.Int(*f);
    return std::move(w).Finish();
}

base::Result<MulStarProof> ProveMulStar(const ProofContext& ctx,
                                        const MulStarStatement& st,
                                        const MulStarWitness& w) {
    const paillier::PedersenParams& v = sigma::VerifierParams(ctx);
    const paillier::PublicKey& k = st.Key;
    sigma::Checks checks;
    addChecks(checks, st, nullptr, v, Int(), Int());
    if (auto bad = checks.FirstFailure()) return sigma::Invalid("prove mul*: " + *bad);

    const sigma::PlaintextMasks m(k, v);
    const sigma::Committer com(v);
    MulStarProof p;
    const Secret ca = bn::SignedBase(st.C, k.N2Modulus()).Pow(m.Alpha);
    p.A = bn::ModMul(ca, k.Encrypt(Int(), m.R), k.NSquared()).Reveal();
    p.Bx = Point::BaseMul(m.Alpha);
    // α ≡ 0 (mod q) has no chance worth a branch of its own; refuse rather than abort.
    if (p.Bx.IsIdentity()) return sigma::Invalid("prove mul*: mask is a multiple of the order");
    p.E = com.Commit(m.Alpha, m.Gamma);
    p.S = com.Commit(w.X, m.Mu);
    const Int e = sigma::Challenge(transcript(ctx, st, p));
    p.Z1 = sigma::Respond(m.Alpha, e, w.X);
    p.Z2 = sigma::Respond(m.Gamma, e, m.Mu);
    p.W = sigma::RespondNonce(m.R, w.Rho, e, k);
    return p;
}

base::Result<void> VerifyMulStar(const ProofContext& ctx,
                                 const MulStarStatement& st,
                                 const MulStarProof& proof) {
    auto ok = verify(ctx, st, proof);
    if (!ok) return base::FailWrap(std::move(ok.error()), "verify mul*");
    return ok;
}

base::Result<MulStarProof> DecodeMulStarProof(base::ByteView data) {
    ProofReader r(data, ProofKind::kMulStar);
    MulStarProof p{.A = r.Int("A", sigma::kCiphertextBits),
                   .Bx = r.Point("Bx"),
                   .E = r.Int("E", sigma::kResidueBits),
                   .S = r.Int("S", sigma::kResidueBits),
                   .Z1 = r.Int("z1", sigma::ResponseBits(kEll)),
                   .Z2 = r.Int("z2", sigma::MaskedResponseBits(kEll)),
                   .W = r.Int("w", sigma::kResidueBits)};
    if (auto ok = r.Finish(); !ok) {
        return base::FailWrap(std::move(ok.error()), "decode mul* proof");
    }
    return p;
}

}  // namespace crypto::zk
