#include "crypto/zk/mul_star.h"

#include <gtest/gtest.h>

#include "crypto/paillier/params.h"
#include "crypto/zk/aff_g.h"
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
    const paillier::PrivateKey& key = support::FixedPaillierKey(0);
    const paillier::PedersenParams& verifier = support::FixedPedersen(1).Public();
    const base::Bytes session = cases::Bytes("mul*-session");
    ProofContext ctx{session, 2, &verifier};
    const Int c = key.Public().Encrypt(bn::RandomBelow(paillier::CurveOrder()));

    // D = C^dx · ρ^N0, X = x·G, and the witness (x, ρ): the honest prover has dx = x.
    std::pair<MulStarStatement, MulStarWitness> Statement(const Secret& x, const Secret& dx) const {
        const paillier::PublicKey& k = key.Public();
        Secret rho;
        const Int d = k.Add(k.ScalarMul(c, dx).Reveal(), k.Encrypt(Int(), &rho));
        return {MulStarStatement{k, c, d, Point::BaseMul(x)}, MulStarWitness{x, rho}};
    }
    std::pair<MulStarStatement, MulStarWitness> Statement(const Secret& x) const {
        return Statement(x, x);
    }
};

TEST(MulStar, HonestProofsVerifyAndSurviveTheirEncoding) {
    const Fixture f;
    const Int bound = Int::Pow2(kEll);
    const Secret xs[] = {bn::RandomSymmetric(kEll), Secret::FromPublic(bound),
                         Secret::FromPublic(-bound)};
    for (const auto& x : xs) {
        SCOPED_TRACE(x.Reveal().Hex().substr(0, 8));
        const auto [st, w] = f.Statement(x);
        cases::ExpectVerifiesThroughEncoding(
            ProveMulStar(f.ctx, st, w),
            [&](const MulStarProof& p) { return VerifyMulStar(f.ctx, st, p); }, DecodeMulStarProof);
    }
}

TEST(MulStar, RefusesEveryTamperedField) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const MulStarProof good = ProveMulStar(f.ctx, st, w).value();
    const cases::RangeModuli m(f.key, f.verifier);
    const Int& n0 = m.N0;
    const Int z1Bound = cases::WidestResponse(kEll);
    const Int z2Bound = ShiftLeft(m.NHat, kEll + kEpsilon + 1);
    const std::string curveEq = "z1 G != Bx + e X";
    const std::string paillierEq = "C^z1 w^N0 != A D^e mod N0^2";
    const std::string pedersenEq = "s^z1 t^z2 != E S^e mod Nhat";
    const std::vector<IntField<MulStarProof>> fields = {
        {"A", &MulStarProof::A, &m.N02, "Z*_N0^2", &m.P0, nullptr, curveEq},
        {"E", &MulStarProof::E, &m.NHat, "Z*_Nhat", &m.PHat, nullptr, curveEq},
        {"S", &MulStarProof::S, &m.NHat, "Z*_Nhat", &m.PHat, nullptr, curveEq},
        {"z1", &MulStarProof::Z1, nullptr, nullptr, nullptr, &z1Bound, curveEq},
        {"z2", &MulStarProof::Z2, nullptr, nullptr, nullptr, &z2Bound, pedersenEq},
        {"w", &MulStarProof::W, &n0, "Z*_N0", &m.P0, nullptr, paillierEq},
    };
    cases::ExpectEdgesDecode(fields, good, DecodeMulStarProof);
    const std::string prefix = "verify mul*: ";
    const std::string rejected = ": proof rejected";
    auto table = cases::FieldCases(fields, good, n0, prefix);
    for (auto& c : cases::PointCases("Bx", &MulStarProof::Bx, good, curveEq, prefix))
        table.push_back(std::move(c));
    table.push_back(
        cases::Swap("E", &MulStarProof::E, "S", &MulStarProof::S, prefix + curveEq + rejected));
    cases::ExpectAllRejected(good, table,
                             [&](const MulStarProof& p) { return VerifyMulStar(f.ctx, st, p); });

    const auto [other, unused] = f.Statement(w.X);
    const std::vector<Tamper<MulStarStatement>> statements = {
        {"D re-randomised", [&](MulStarStatement& s) { s.D = other.D; },
         prefix + curveEq + rejected},
        {"C and D swapped", [](MulStarStatement& s) { std::swap(s.C, s.D); },
         prefix + curveEq + rejected},
        {"D set to N0", [&](MulStarStatement& s) { s.D = n0; },
         prefix + "D not in Z*_N0^2" + rejected},
        {"C set to 0", [](MulStarStatement& s) { s.C = Int(); },
         prefix + "C not in Z*_N0^2" + rejected},
        {"X moved", [](MulStarStatement& s) { s.X = s.X + Point::Generator(); },
         prefix + curveEq + rejected},
        {"X the identity", [](MulStarStatement& s) { s.X = Point(); },
         prefix + "X is the identity" + rejected},
    };
    cases::ExpectAllRejected(
        st, statements, [&](const MulStarStatement& s) { return VerifyMulStar(f.ctx, s, good); });
}

TEST(MulStar, FalseWitnessesAreRefused) {
    const Fixture f;
    struct Case {
        const char* name;
        Secret x, dx;
        const char* want;
    };
    const Secret x = bn::RandomSymmetric(kEll);
    const Int past = Int::Pow2(kEll + kEpsilon + 1) + Int::FromU64(1);
    // D = C^(x + q): the same point, another ciphertext.
    const Secret shifted = bn::Add(x, paillier::CurveOrder());
    const Case cs[] = {
        {"D from x + 1", x, bn::Add(x, Int::FromU64(1)), "C^z1 w^N0 != A D^e mod N0^2"},
        {"D from x + q", x, shifted, "C^z1 w^N0 != A D^e mod N0^2"},
        {"x past the range", Secret::FromPublic(past), Secret::FromPublic(past), "z1 out of range"},
    };
    for (const auto& c : cs) {
        SCOPED_TRACE(c.name);
        const auto [st, w] = f.Statement(c.x, c.dx);
        auto r = VerifyMulStar(f.ctx, st, ProveMulStar(f.ctx, st, w).value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), std::string("verify mul*: ") + c.want + ": proof rejected");
    }
}

TEST(MulStar, ProofIsBoundToItsContext) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const MulStarProof proof = ProveMulStar(f.ctx, st, w).value();
    cases::ExpectBoundToContext(
        f.ctx, support::FixedPedersen(3).Public(),
        [&](const ProofContext& ctx) { return VerifyMulStar(ctx, st, proof); });
}

TEST(MulStar, DecodingIsStrict) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const base::Bytes enc = ProveMulStar(f.ctx, st, w)->Encode();
    cases::ExpectStrictDecoding(enc, DecodeMulStarProof);
    cases::ExpectRefusedAsAnotherKind(enc, DecodeAffGProof);
}

}  // namespace
}  // namespace crypto::zk
