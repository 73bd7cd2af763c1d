#include "crypto/zk/log_star.h"

#include <gtest/gtest.h>

#include "crypto/paillier/params.h"
#include "crypto/zk/enc.h"
#include "proof_cases.h"
#include "support/paillier_fixtures.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using cases::IntField;
using cases::Tamper;
using paillier::kEll;
using paillier::kEpsilon;

struct Fixture {
    const paillier::PrivateKey& key = support::FixedPaillierKey(2);
    const paillier::PedersenParams& verifier = support::FixedPedersen(2).Public();
    const base::Bytes session = cases::Bytes("log*-session");
    ProofContext ctx{session, 1, &verifier};
    // A base other than the generator, as the proof of a nonce's share uses.
    const Point base = Point::BaseMul(bn::RandomBelow(paillier::CurveOrder()));

    // A statement for C encrypting c and X = x·g, with the witness (x, ρ).
    std::pair<LogStarStatement, LogStarWitness> Statement(const Secret& c, const Secret& x) const {
        Secret rho;
        const Int enc = key.Public().Encrypt(c, &rho);
        return {LogStarStatement{key.Public(), enc, base, base.Mul(x)}, LogStarWitness{x, rho}};
    }
    std::pair<LogStarStatement, LogStarWitness> Statement(const Secret& x) const {
        return Statement(x, x);
    }
};

TEST(LogStar, HonestProofsVerifyAndSurviveTheirEncoding) {
    Fixture f;
    const Int bound = Int::Pow2(kEll);
    const Secret xs[] = {bn::RandomSymmetric(kEll), Secret::FromPublic(bound),
                         Secret::FromPublic(-bound)};
    for (const auto& x : xs) {
        SCOPED_TRACE(x.Reveal().Hex().substr(0, 8));
        const auto [st, w] = f.Statement(x);
        cases::ExpectVerifiesThroughEncoding(
            ProveLogStar(f.ctx, st, w),
            [&](const LogStarProof& p) { return VerifyLogStar(f.ctx, st, p); }, DecodeLogStarProof);
        const LogStarWitness byFactors{w.X, w.Rho, &f.key};
        EXPECT_TRUE(VerifyLogStar(f.ctx, st, ProveLogStar(f.ctx, st, byFactors).value()));
    }
    // The generator as base.
    const Secret x = bn::RandomSymmetric(kEll);
    auto [st, w] = f.Statement(x);
    st.Base = Point::Generator();
    st.X = Point::BaseMul(x);
    EXPECT_TRUE(VerifyLogStar(f.ctx, st, ProveLogStar(f.ctx, st, w).value()).has_value());
}

TEST(LogStar, RefusesEveryTamperedField) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const LogStarProof good = ProveLogStar(f.ctx, st, w).value();
    const cases::RangeModuli m(f.key, f.verifier);
    const Int& n0 = m.N0;
    const Int zBound = cases::WidestResponse(kEll);
    const Int z3Bound = ShiftLeft(m.NHat, kEll + kEpsilon + 1);
    const std::string curveEq = "z1 g != Y + e X";
    const std::string paillierEq = "(1+N0)^z1 z2^N0 != A C^e mod N0^2";
    const std::string pedersenEq = "s^z1 t^z3 != D S^e mod Nhat";
    const std::vector<IntField<LogStarProof>> fields = {
        {"S", &LogStarProof::S, &m.NHat, "Z*_Nhat", &m.PHat, nullptr, curveEq},
        {"A", &LogStarProof::A, &m.N02, "Z*_N0^2", &m.P0, nullptr, curveEq},
        {"D", &LogStarProof::D, &m.NHat, "Z*_Nhat", &m.PHat, nullptr, curveEq},
        {"z1", &LogStarProof::Z1, nullptr, nullptr, nullptr, &zBound, curveEq},
        {"z2", &LogStarProof::Z2, &n0, "Z*_N0", &m.P0, nullptr, paillierEq},
        {"z3", &LogStarProof::Z3, nullptr, nullptr, nullptr, &z3Bound, pedersenEq},
    };
    cases::ExpectEdgesDecode(fields, good, DecodeLogStarProof);
    const std::string prefix = "verify log*: ";
    const std::string rejected = ": proof rejected";
    auto table = cases::FieldCases(fields, good, n0, prefix);
    for (auto& c : cases::PointCases("Y", &LogStarProof::Y, good, curveEq, prefix))
        table.push_back(std::move(c));
    table.push_back(
        cases::Swap("S", &LogStarProof::S, "D", &LogStarProof::D, prefix + curveEq + rejected));
    table.push_back(cases::Swap("z1", &LogStarProof::Z1, "z3", &LogStarProof::Z3,
                                prefix + "z1 out of range" + rejected));
    cases::ExpectAllRejected(good, table,
                             [&](const LogStarProof& p) { return VerifyLogStar(f.ctx, st, p); });

    const auto [other, unused] = f.Statement(w.X);
    const std::vector<Tamper<LogStarStatement>> statements = {
        {"C re-randomised", [&](LogStarStatement& s) { s.C = other.C; },
         prefix + curveEq + rejected},
        {"C set to 1", [](LogStarStatement& s) { s.C = Int::FromU64(1); },
         prefix + curveEq + rejected},
        {"C set to N0", [&](LogStarStatement& s) { s.C = n0; },
         prefix + "C not in Z*_N0^2" + rejected},
        {"X moved", [](LogStarStatement& s) { s.X = s.X + Point::Generator(); },
         prefix + curveEq + rejected},
        {"X the identity", [](LogStarStatement& s) { s.X = Point(); },
         prefix + "X is the identity" + rejected},
        {"g the generator", [](LogStarStatement& s) { s.Base = Point::Generator(); },
         prefix + curveEq + rejected},
        {"g the identity", [](LogStarStatement& s) { s.Base = Point(); },
         prefix + "g is the identity" + rejected},
        {"g and X swapped", [](LogStarStatement& s) { std::swap(s.Base, s.X); },
         prefix + curveEq + rejected},
    };
    cases::ExpectAllRejected(
        st, statements, [&](const LogStarStatement& s) { return VerifyLogStar(f.ctx, s, good); });
}

// For x = 1 the challenge is z1 − α, and α is the plaintext of A. With it the proof moves to a
// re-randomised C with every equation still true under the old challenge: only C's place in
// the transcript refuses it.
TEST(LogStar, ChallengeCoversTheCiphertext) {
    const Fixture f;
    const paillier::PublicKey& key = f.key.Public();
    const auto [st, w] = f.Statement(Secret::FromU64(1));
    const LogStarProof good = ProveLogStar(f.ctx, st, w).value();
    const Int alpha = cases::Centered(f.key.Decrypt(good.A)->Reveal(), key.N());
    const Int e = good.Z1 - alpha;
    ASSERT_EQ(st.Base.Mul(good.Z1), good.Y + st.X.Mul(e));

    const auto moved = cases::Rerandomise(key, st.C, good.Z2, e);
    LogStarStatement st2 = st;
    st2.C = moved.C;
    LogStarProof forged = good;
    forged.Z2 = moved.Z;
    ASSERT_EQ(key.EncryptPublic(forged.Z1, forged.Z2), key.Add(forged.A, key.ScalarMul(st2.C, e)));
    auto r = VerifyLogStar(f.ctx, st2, forged);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "verify log*: z1 g != Y + e X: proof rejected");
}

TEST(LogStar, ProofIsBoundToItsContext) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const LogStarProof proof = ProveLogStar(f.ctx, st, w).value();
    cases::ExpectBoundToContext(
        f.ctx, support::FixedPedersen(3).Public(),
        [&](const ProofContext& ctx) { return VerifyLogStar(ctx, st, proof); });
}

TEST(LogStar, PlaintextOutsideTheRangeIsRefused) {
    const Fixture f;
    const Int past = Int::Pow2(kEll + kEpsilon + 1) + Int::FromU64(1);
    for (const Int& x : {past, -past}) {
        const auto [st, w] = f.Statement(Secret::FromPublic(x));
        auto r = VerifyLogStar(f.ctx, st, ProveLogStar(f.ctx, st, w).value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), "verify log*: z1 out of range: proof rejected");
    }
    // C encrypts x' = x + j·q, far outside the range, which X = x'·g cannot tell from x: the
    // curve equation holds for the small x, the Paillier equation does not.
    const Secret x = bn::RandomSymmetric(kEll);
    const Int big = x.Reveal() + paillier::CurveOrder() * Int::Pow2(kEll + kEpsilon);
    auto [st, w] = f.Statement(Secret::FromPublic(big), x);
    auto r = VerifyLogStar(f.ctx, st, ProveLogStar(f.ctx, st, w).value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "verify log*: (1+N0)^z1 z2^N0 != A C^e mod N0^2: proof rejected");
}

TEST(LogStar, DecodingIsStrict) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const base::Bytes enc = ProveLogStar(f.ctx, st, w)->Encode();
    cases::ExpectStrictDecoding(enc, DecodeLogStarProof);
    cases::ExpectRefusedAsAnotherKind(enc, DecodeEncProof);
}

}  // namespace
}  // namespace crypto::zk
