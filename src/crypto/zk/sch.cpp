#include "crypto/zk/sch.h"

#include "crypto/paillier/params.h"
#include "crypto/zk/codec.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;

constexpr std::string_view kDomain = "cggmp21/sch/v1";

Int schChallenge(const ProofContext& ctx, const Point& x, const Point& a) {
    Transcript t = NewTranscript(kDomain, ctx);
    t.AppendPoint("X", x);
    t.AppendPoint("A", a);
    return t.ChallengeBelow("e", 0, paillier::CurveOrder());
}

}  // namespace

SchCommitment NewSchCommitment() {
    // α ≠ 0 so that A is never the identity.
    Secret alpha;
    const Point a = Point::BaseMulRandom(alpha);
    return SchCommitment(std::move(alpha), a);
}

base::Bytes SchProof::Encode() const {
    ProofWriter w(ProofKind::kSch);
    w.Point(A);
    w.Int(Z);
    return std::move(w).Finish();
}

base::Result<SchProof> DecodeSchProof(base::ByteView data) {
    ProofReader r(data, ProofKind::kSch);
    SchProof p{.A = r.Point("A"), .Z = r.Int("z", 256)};
    if (auto ok = r.Finish(); !ok) return base::FailWrap(std::move(ok.error()), "decode sch proof");
    return p;
}

SchProof ProveSch(const ProofContext& ctx,
                  const Point& x,
                  const Secret& secret,
                  SchCommitment&& commitment) {
    const SchCommitment c = std::move(commitment);
    const Int& q = paillier::CurveOrder();
    const Int e = schChallenge(ctx, x, c.A);
    if (auto z = ScalarMulAdd(c.Alpha, e, secret)) return {c.A, z->Reveal()};
    const Secret z = bn::ModAdd(c.Alpha, bn::Mul(e, secret), q);
    return {c.A, z.Reveal()};
}

SchProof ProveSch(const ProofContext& ctx, const Point& x, const Secret& secret) {
    return ProveSch(ctx, x, secret, NewSchCommitment());
}

base::Result<void> VerifySch(const ProofContext& ctx, const Point& x, const SchProof& proof) {
    auto reject = [](std::string_view why) {
        return base::FailWrapf(ErrProofRejected, "sch proof: {}", why);
    };
    if (x.IsIdentity()) return reject("X is the identity");
    if (proof.A.IsIdentity()) return reject("A is the identity");
    if (!bn::InRange(proof.Z, paillier::CurveOrder())) return reject("z out of range");
    const Int e = schChallenge(ctx, x, proof.A);
    if (Point::BaseMul(proof.Z) != proof.A + x.Mul(e)) return reject("zG is not A + eX");
    return base::Ok();
}

}  // namespace crypto::zk
