#include <string>

#include "crypto/zk/plaintext_log_internal.h"

namespace crypto::zk::sigma {
namespace {

using bn::Int;

// "verify log*": what the proof's errors start with.
std::string named(std::string_view verb, const PlaintextLogKind& kind) {
    std::string out(verb);
    out += ' ';
    out += kind.Name;
    return out;
}

Transcript transcript(const PlaintextLogKind& kind,
                      const ProofContext& ctx,
                      const PlaintextLogStatement& st,
                      const PlaintextLogProof& p) {
    Transcript t = NewRangeTranscript(kind.Domain, ctx, st.Key.N(), kind.Range);
    t.AppendInt("C", st.C);
    t.AppendPoint("g", st.Base);
    t.AppendPoint("X", st.X);
    t.AppendInt("S", p.S);
    t.AppendInt("A", p.A);
    t.AppendPoint("Y", p.Y);
    t.AppendInt("D", p.D);
    return t;
}

// The checks of the statement and, given one, of the proof's fields, before anything else
// touches them.
void addChecks(Checks& c,
               const PlaintextLogStatement& st,
               const PlaintextLogProof* p,
               const paillier::PedersenParams& v,
               const Int& z1Bound,
               const Int& z3Bound) {
    c.Ciphertext("C", st.C, st.Key);
    c.NotIdentity("g", st.Base);
    c.NotIdentity("X", st.X);
    if (!p) return;
    c.Commitment("S", p->S, v);
    c.Ciphertext("A", p->A, st.Key);
    c.NotIdentity("Y", p->Y);
    c.Commitment("D", p->D, v);
    c.Range("z1", p->Z1, z1Bound);
    c.Nonce("z2", p->Z2, st.Key);
    c.Range("z3", p->Z3, z3Bound);
}

base::Result<void> verify(const PlaintextLogKind& kind,
                          const ProofContext& ctx,
                          const PlaintextLogStatement& st,
                          const PlaintextLogProof& p) {
    const paillier::PedersenParams& v = VerifierParams(ctx);
    const paillier::PublicKey& key = st.Key;
    const unsigned bits = kind.Range.Bits;
    const Int z1Bound = ResponseBound(bits);
    const Int z3Bound = MaskedBound(bits, v);
    Checks checks;
    addChecks(checks, st, &p, v, z1Bound, z3Bound);
    if (auto bad = checks.FirstFailure()) return Reject(*bad);

    const Int e = Challenge(transcript(kind, ctx, st, p));
    if (st.Base.Mul(p.Z1) != p.Y + st.X.Mul(e)) return Reject("z1 g != Y + e X");
    const Int g = key.GeneratorPower(p.Z1);
    if (!ProductsEqual({{g, One()}, {p.Z2, key.N()}}, {{p.A, One()}, {st.C, e}}, key.N2Modulus())) {
        return Reject("(1+N0)^z1 z2^N0 != A C^e mod N0^2");
    }
    if (!OpensCommitment(v, p.Z1, p.Z3, p.D, p.S, e)) {
        return Reject("s^z1 t^z3 != D S^e mod Nhat");
    }
    return base::Ok();
}

}  // namespace

base::Result<PlaintextLogProof> ProvePlaintextLog(const PlaintextLogKind& kind,
                                                  const ProofContext& ctx,
                                                  const PlaintextLogStatement& st,
                                                  const bn::Secret& x,
                                                  const bn::Secret& rho,
                                                  const paillier::PrivateKey* own) {
    const paillier::PedersenParams& v = VerifierParams(ctx);
    const paillier::PublicKey& key = st.Key;
    Checks checks;
    addChecks(checks, st, nullptr, v, Int(), Int());
    if (auto bad = checks.FirstFailure()) return Invalid(named("prove", kind) + ": " + *bad);

    const PlaintextMasks m(key, v, kind.Range.Bits);
    const Committer com(v);
    PlaintextLogProof p;
    p.S = com.Commit(x, m.Mu);
    p.A = EncryptUnder(key, own, m.Alpha, m.R);
    p.Y = st.Base.Mul(m.Alpha);
    // α ≡ 0 (mod q) has no chance worth a branch of its own; refuse rather than abort.
    if (p.Y.IsIdentity()) {
        return Invalid(named("prove", kind) + ": mask is a multiple of the order");
    }
    p.D = com.Commit(m.Alpha, m.Gamma);
    const Int e = Challenge(transcript(kind, ctx, st, p));
    PlaintextResponses z = RespondPlaintext(m, e, x, rho, key);
    p.Z1 = std::move(z.Z1);
    p.Z2 = std::move(z.Z2);
    p.Z3 = std::move(z.Z3);
    return p;
}

base::Result<void> VerifyPlaintextLog(const PlaintextLogKind& kind,
                                      const ProofContext& ctx,
                                      const PlaintextLogStatement& st,
                                      const PlaintextLogProof& p) {
    auto ok = verify(kind, ctx, st, p);
    if (!ok) return base::FailWrap(std::move(ok.error()), named("verify", kind));
    return ok;
}

base::Bytes EncodePlaintextLog(const PlaintextLogKind& kind, const PlaintextLogProof& p) {
    ProofWriter w(kind.Encoding);
    w.Int(p.S);
    w.Int(p.A);
    w.Point(p.Y);
    for (const Int* f : {&p.D, &p.Z1, &p.Z2, &p.Z3})
        w.Int(*f);
    return std::move(w).Finish();
}

base::Result<PlaintextLogProof> DecodePlaintextLog(const PlaintextLogKind& kind,
                                                   base::ByteView data) {
    const unsigned bits = kind.Range.Bits;
    ProofReader r(data, kind.Encoding);
    PlaintextLogProof p{.S = r.Int("S", kResidueBits),
                        .A = r.Int("A", kCiphertextBits),
                        .Y = r.Point("Y"),
                        .D = r.Int("D", kResidueBits),
                        .Z1 = r.Int("z1", ResponseBits(bits)),
                        .Z2 = r.Int("z2", kResidueBits),
                        .Z3 = r.Int("z3", MaskedResponseBits(bits))};
    if (auto ok = r.Finish(); !ok) {
        return base::FailWrap(std::move(ok.error()), named("decode", kind) + " proof");
    }
    return p;
}

}  // namespace crypto::zk::sigma
