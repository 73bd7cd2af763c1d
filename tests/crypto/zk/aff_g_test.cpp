#include "crypto/zk/aff_g.h"

#include <gtest/gtest.h>

#include "crypto/paillier/params.h"
#include "proof_cases.h"
#include "support/paillier_fixtures.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using cases::IntField;
using cases::Tamper;
using paillier::kEll;
using paillier::kEllPrime;
using paillier::kEpsilon;

// The verifier holds key 3 and sent C under it; the prover holds key 4 and answers with D under
// the verifier's key and Y under its own.
struct Fixture {
    const paillier::PrivateKey& key0 = support::FixedPaillierKey(3);
    const paillier::PrivateKey& key1 = support::FixedPaillierKey(4);
    const paillier::PedersenParams& verifier = support::FixedPedersen(3).Public();
    const base::Bytes session = cases::Bytes("aff-g-session");
    ProofContext ctx{session, 2, &verifier};
    const Int c = key0.Public().Encrypt(bn::RandomSymmetric(kEll + kEpsilon));

    // D = C^dx · Enc0(dy), Y = Enc1(yy), X = x·G, and the witness (x, dy, ρ, ρ_y): the
    // honest prover has dx = x and dy = yy.
    std::pair<AffGStatement, AffGWitness> Statement(const Secret& x,
                                                    const Secret& dx,
                                                    const Secret& dy,
                                                    const Secret& yy) const {
        const paillier::PublicKey& k0 = key0.Public();
        const paillier::PublicKey& k1 = key1.Public();
        Secret rho, rhoY;
        const Int d = k0.Add(k0.ScalarMul(c, dx).Reveal(), k0.Encrypt(dy, &rho));
        const Int y = k1.Encrypt(yy, &rhoY);
        return {AffGStatement{k0, k1, c, d, y, Point::BaseMul(x)}, AffGWitness{x, dy, rho, rhoY}};
    }
    std::pair<AffGStatement, AffGWitness> Statement(const Secret& x, const Secret& y) const {
        return Statement(x, x, y, y);
    }
    std::pair<AffGStatement, AffGWitness> Statement() const {
        return Statement(bn::RandomSymmetric(kEll), bn::RandomSymmetric(kEllPrime));
    }
};

TEST(AffG, HonestProofsVerifyAndSurviveTheirEncoding) {
    const Fixture f;
    const Int xb = Int::Pow2(kEll);
    const Int yb = Int::Pow2(kEllPrime);
    const std::pair<Secret, Secret> xys[] = {
        {bn::RandomSymmetric(kEll), bn::RandomSymmetric(kEllPrime)},
        {Secret::FromPublic(xb), Secret::FromPublic(-yb)},
        {Secret::FromPublic(-xb), Secret::FromPublic(yb)},
    };
    for (const auto& [x, y] : xys) {
        SCOPED_TRACE(x.Reveal().Hex().substr(0, 8));
        const auto [st, w] = f.Statement(x, y);
        cases::ExpectVerifiesThroughEncoding(
            ProveAffG(f.ctx, st, w), [&](const AffGProof& p) { return VerifyAffG(f.ctx, st, p); },
            DecodeAffGProof);
        // The prover's own key is N1: Y's side runs by CRT.
        const AffGWitness byFactors{w.X, w.Y, w.Rho, w.RhoY, &f.key1};
        EXPECT_TRUE(VerifyAffG(f.ctx, st, ProveAffG(f.ctx, st, byFactors).value()));
    }
}

TEST(AffG, RefusesEveryTamperedField) {
    const Fixture f;
    const auto [st, w] = f.Statement();
    const AffGProof good = ProveAffG(f.ctx, st, w).value();
    const Int& n0 = f.key0.Public().N();
    const Int n02 = f.key0.Public().NSquared();
    const Int& n1 = f.key1.Public().N();
    const Int n12 = f.key1.Public().NSquared();
    const Int& nh = f.verifier.N();
    const Int p0 = f.key0.P().Reveal();
    const Int p1 = f.key1.Q().Reveal();
    const Int ph = support::SafePrimes()[2 * support::kFixedKeys + 7].Reveal();
    const Int xBound = cases::WidestResponse(kEll);
    const Int yBound = cases::WidestResponse(kEllPrime);
    const Int maskBound = ShiftLeft(nh, kEll + kEpsilon + 1);
    const std::string curveEq = "z1 G != Bx + e X";
    const std::string eq0 = "C^z1 (1+N0)^z2 w^N0 != A D^e mod N0^2";
    const std::string eq1 = "(1+N1)^z2 wy^N1 != By Y^e mod N1^2";
    const std::string eqS = "s^z1 t^z3 != E S^e mod Nhat";
    const std::string eqT = "s^z2 t^z4 != F T^e mod Nhat";
    using P = AffGProof;
    const std::vector<IntField<P>> fields = {
        {"A", &P::A, &n02, "Z*_N0^2", &p0, nullptr, curveEq},
        {"By", &P::By, &n12, "Z*_N1^2", &p1, nullptr, curveEq},
        {"E", &P::E, &nh, "Z*_Nhat", &ph, nullptr, curveEq},
        {"S", &P::S, &nh, "Z*_Nhat", &ph, nullptr, curveEq},
        {"F", &P::F, &nh, "Z*_Nhat", &ph, nullptr, curveEq},
        {"T", &P::T, &nh, "Z*_Nhat", &ph, nullptr, curveEq},
        {"z1", &P::Z1, nullptr, nullptr, nullptr, &xBound, curveEq},
        {"z2", &P::Z2, nullptr, nullptr, nullptr, &yBound, eq0},
        {"z3", &P::Z3, nullptr, nullptr, nullptr, &maskBound, eqS},
        {"z4", &P::Z4, nullptr, nullptr, nullptr, &maskBound, eqT},
        {"w", &P::W, &n0, "Z*_N0", &p0, nullptr, eq0},
        {"wy", &P::WY, &n1, "Z*_N1", &p1, nullptr, eq1},
    };
    cases::ExpectEdgesDecode(fields, good, DecodeAffGProof);
    const std::string prefix = "verify aff-g: ";
    const std::string rejected = ": proof rejected";
    auto table = cases::FieldCases(fields, good, n0, prefix);
    for (auto& c : cases::PointCases("Bx", &P::Bx, good, curveEq, prefix))
        table.push_back(std::move(c));
    table.push_back(cases::Swap("E", &P::E, "F", &P::F, prefix + curveEq + rejected));
    table.push_back(cases::Swap("S", &P::S, "T", &P::T, prefix + curveEq + rejected));
    table.push_back(cases::Swap("z1", &P::Z1, "z2", &P::Z2, prefix + "z1 out of range" + rejected));
    table.push_back(cases::Swap("z3", &P::Z3, "z4", &P::Z4, prefix + eqS + rejected));
    table.push_back(cases::Swap("w", &P::W, "wy", &P::WY, ""));
    cases::ExpectAllRejected(good, table, [&](const P& p) { return VerifyAffG(f.ctx, st, p); });

    const auto [other, unused] = f.Statement();
    const std::vector<Tamper<AffGStatement>> statements = {
        {"C changed", [&](AffGStatement& s) { s.C = bn::ModMul(s.C, Int::FromU64(4), n02); },
         prefix + curveEq + rejected},
        {"D of another statement", [&](AffGStatement& s) { s.D = other.D; },
         prefix + curveEq + rejected},
        {"Y of another statement", [&](AffGStatement& s) { s.Y = other.Y; },
         prefix + curveEq + rejected},
        {"X of another statement", [&](AffGStatement& s) { s.X = other.X; },
         prefix + curveEq + rejected},
        {"C set to 0", [](AffGStatement& s) { s.C = Int(); },
         prefix + "C not in Z*_N0^2" + rejected},
        {"D set to N0^2", [&](AffGStatement& s) { s.D = n02; },
         prefix + "D not in Z*_N0^2" + rejected},
        {"Y a multiple of a factor", [&](AffGStatement& s) { s.Y = p1 * Int::FromU64(2); },
         prefix + "Y not in Z*_N1^2" + rejected},
        {"X the identity", [](AffGStatement& s) { s.X = Point(); },
         prefix + "X is the identity" + rejected},
        {"keys swapped", [](AffGStatement& s) { std::swap(s.Key0, s.Key1); }, ""},
    };
    cases::ExpectAllRejected(st, statements,
                             [&](const AffGStatement& s) { return VerifyAffG(f.ctx, s, good); });
}

// For x = 1 and y = 0 the plaintext of A is α·c + β with β = z2, which gives α and with it the
// challenge e = z1 − α. With it the proof moves to a re-randomised D or Y with every equation
// still true under the old challenge: only their places in the transcript refuse it.
TEST(AffG, ChallengeCoversTheCiphertexts) {
    const Fixture f;
    const paillier::PublicKey& k0 = f.key0.Public();
    const paillier::PublicKey& k1 = f.key1.Public();
    const auto [st, w] = f.Statement(Secret::FromU64(1), Secret());
    const AffGProof good = ProveAffG(f.ctx, st, w).value();
    const Int a = f.key0.Decrypt(good.A)->Reveal();
    const Int c = f.key0.Decrypt(st.C)->Reveal();
    const Int alpha =
        cases::Centered(bn::ModMul(a - good.Z2, *bn::ModInverse(c, k0.N()), k0.N()), k0.N());
    const Int e = good.Z1 - alpha;
    ASSERT_EQ(Point::Generator().Mul(good.Z1), good.Bx + st.X.Mul(e));
    const std::string want = "verify aff-g: z1 G != Bx + e X: proof rejected";

    const auto movedD = cases::Rerandomise(k0, st.D, good.W, e);
    AffGStatement stD = st;
    stD.D = movedD.C;
    AffGProof forgedD = good;
    forgedD.W = movedD.Z;
    auto r = VerifyAffG(f.ctx, stD, forgedD);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), want);

    const auto movedY = cases::Rerandomise(k1, st.Y, good.WY, e);
    AffGStatement stY = st;
    stY.Y = movedY.C;
    AffGProof forgedY = good;
    forgedY.WY = movedY.Z;
    ASSERT_EQ(k1.EncryptPublic(forgedY.Z2, forgedY.WY), k1.Add(forgedY.By, k1.ScalarMul(stY.Y, e)));
    r = VerifyAffG(f.ctx, stY, forgedY);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), want);
}

TEST(AffG, ProofIsBoundToItsContext) {
    const Fixture f;
    const auto [st, w] = f.Statement();
    const AffGProof proof = ProveAffG(f.ctx, st, w).value();
    cases::ExpectBoundToContext(
        f.ctx, support::FixedPedersen(4).Public(),
        [&](const ProofContext& ctx) { return VerifyAffG(ctx, st, proof); });
}

// Values outside their ranges cannot be proved, whether the prover answers for them honestly
// or for small stand-ins.
TEST(AffG, ValuesOutsideTheirRangesAreRefused) {
    const Fixture f;
    const Int xPast = Int::Pow2(kEll + kEpsilon + 1) + Int::FromU64(1);
    const Int yPast = Int::Pow2(kEllPrime + kEpsilon + 1) + Int::FromU64(1);
    const Secret x = bn::RandomSymmetric(kEll);
    const Secret y = bn::RandomSymmetric(kEllPrime);
    const Int q = paillier::CurveOrder();
    // x + j·q has the same point as x but multiplies C by a value far outside the range.
    const Secret xFar = Secret::FromPublic(x.Reveal() + q * Int::Pow2(kEll + kEpsilon));
    const Secret yFar = Secret::FromPublic(yPast);
    struct Case {
        const char* name;
        std::pair<AffGStatement, AffGWitness> sw;
        std::string want;
    };
    const std::string prefix = "verify aff-g: ";
    const Case cs[] = {
        {"x past its range", f.Statement(Secret::FromPublic(xPast), y),
         prefix + "z1 out of range: proof rejected"},
        {"x below its range", f.Statement(Secret::FromPublic(-xPast), y),
         prefix + "z1 out of range: proof rejected"},
        {"y past its range", f.Statement(x, yFar), prefix + "z2 out of range: proof rejected"},
        {"D multiplies by x + j q, the proof answers for x", f.Statement(x, xFar, y, y),
         prefix + "C^z1 (1+N0)^z2 w^N0 != A D^e mod N0^2: proof rejected"},
        {"D adds y past its range, the proof answers for a small y",
         [&] {
             auto sw = f.Statement(x, x, yFar, yFar);
             sw.second.Y = Secret::FromPublic(bn::Mod(yPast, Int::Pow2(kEllPrime)));
             return sw;
         }(),
         prefix + "C^z1 (1+N0)^z2 w^N0 != A D^e mod N0^2: proof rejected"},
        {"Y encrypts another y than D adds", f.Statement(x, x, y, bn::RandomSymmetric(kEllPrime)),
         prefix + "(1+N1)^z2 wy^N1 != By Y^e mod N1^2: proof rejected"},
    };
    for (const auto& c : cs) {
        SCOPED_TRACE(c.name);
        const auto& [st, w] = c.sw;
        auto r = VerifyAffG(f.ctx, st, ProveAffG(f.ctx, st, w).value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), c.want);
    }
}

TEST(AffG, DecodingIsStrict) {
    const Fixture f;
    const auto [st, w] = f.Statement();
    cases::ExpectStrictDecoding(ProveAffG(f.ctx, st, w)->Encode(), DecodeAffGProof);
}

TEST(AffG, ProverRefusesAnImpossibleStatement) {
    const Fixture f;
    auto [st, w] = f.Statement();
    st.Y = f.key1.Public().N();
    auto r = ProveAffG(f.ctx, st, w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "prove aff-g: Y not in Z*_N1^2: invalid statement");
}

}  // namespace
}  // namespace crypto::zk
