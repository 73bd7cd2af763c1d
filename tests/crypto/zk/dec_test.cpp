#include "crypto/zk/dec.h"

#include <gtest/gtest.h>

#include "crypto/zk/log_star.h"
#include "proof_cases.h"
#include "support/paillier_fixtures.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using cases::IntField;
using cases::Tamper;
using paillier::kEpsilon;

struct Fixture {
    const paillier::PrivateKey& key = support::FixedPaillierKey(2);
    const paillier::PedersenParams& verifier = support::FixedPedersen(0).Public();
    const base::Bytes session = cases::Bytes("dec-session");
    ProofContext ctx{session, 4, &verifier};
    const Point base = Point::BaseMul(bn::RandomBelow(paillier::CurveOrder()));

    // C = Enc(c), X = y·g, and the witness (y, ρ): the honest prover has c = y.
    std::pair<DecStatement, DecWitness> Statement(const Secret& c, const Secret& y) const {
        Secret rho;
        const Int enc = key.Public().Encrypt(c, &rho);
        return {DecStatement{key.Public(), enc, base, base.Mul(y)}, DecWitness{y, rho}};
    }
    std::pair<DecStatement, DecWitness> Statement(const Secret& y) const { return Statement(y, y); }
};

TEST(Dec, HonestProofsVerifyAndSurviveTheirEncoding) {
    const Fixture f;
    const Int bound = Int::Pow2(kDecBits);
    const Secret ys[] = {bn::RandomSymmetric(kDecBits), Secret::FromPublic(bound),
                         Secret::FromPublic(-bound), Secret::FromU64(1)};
    for (const auto& y : ys) {
        SCOPED_TRACE(y.Reveal().Hex().substr(0, 8));
        const auto [st, w] = f.Statement(y);
        cases::ExpectVerifiesThroughEncoding(
            ProveDec(f.ctx, st, w), [&](const DecProof& p) { return VerifyDec(f.ctx, st, p); },
            DecodeDecProof);
    }
    // The revealed-value form: g = G and X = x·G for x = y mod q.
    const Secret y = bn::RandomSymmetric(kDecBits);
    auto [st, w] = f.Statement(y);
    st.Base = Point::Generator();
    st.X = Point::BaseMul(bn::Mod(y, paillier::CurveOrder()).Reveal());
    EXPECT_TRUE(VerifyDec(f.ctx, st, ProveDec(f.ctx, st, w).value()).has_value());
}

TEST(Dec, RefusesEveryTamperedField) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kDecBits));
    const DecProof good = ProveDec(f.ctx, st, w).value();
    const cases::RangeModuli m(f.key, f.verifier);
    const Int& n0 = m.N0;
    const Int z1Bound = cases::WidestResponse(kDecBits);
    const Int z3Bound = ShiftLeft(m.NHat, kDecBits + kEpsilon + 1);
    const std::string curveEq = "z1 g != Y + e X";
    const std::string paillierEq = "(1+N0)^z1 z2^N0 != A C^e mod N0^2";
    const std::string pedersenEq = "s^z1 t^z3 != D S^e mod Nhat";
    const std::vector<IntField<DecProof>> fields = {
        {"S", &DecProof::S, &m.NHat, "Z*_Nhat", &m.PHat, nullptr, curveEq},
        {"A", &DecProof::A, &m.N02, "Z*_N0^2", &m.P0, nullptr, curveEq},
        {"D", &DecProof::D, &m.NHat, "Z*_Nhat", &m.PHat, nullptr, curveEq},
        {"z1", &DecProof::Z1, nullptr, nullptr, nullptr, &z1Bound, curveEq},
        {"z2", &DecProof::Z2, &n0, "Z*_N0", &m.P0, nullptr, paillierEq},
        {"z3", &DecProof::Z3, nullptr, nullptr, nullptr, &z3Bound, pedersenEq},
    };
    cases::ExpectEdgesDecode(fields, good, DecodeDecProof);
    const std::string prefix = "verify dec: ";
    const std::string rejected = ": proof rejected";
    auto table = cases::FieldCases(fields, good, n0, prefix);
    for (auto& c : cases::PointCases("Y", &DecProof::Y, good, curveEq, prefix))
        table.push_back(std::move(c));
    table.push_back(cases::Swap("S", &DecProof::S, "D", &DecProof::D, prefix + curveEq + rejected));
    cases::ExpectAllRejected(good, table,
                             [&](const DecProof& p) { return VerifyDec(f.ctx, st, p); });

    const auto [other, unused] = f.Statement(w.Y);
    const std::vector<Tamper<DecStatement>> statements = {
        {"C re-randomised", [&](DecStatement& s) { s.C = other.C; }, prefix + curveEq + rejected},
        {"C set to N0", [&](DecStatement& s) { s.C = n0; }, prefix + "C not in Z*_N0^2" + rejected},
        {"X moved", [](DecStatement& s) { s.X = s.X + Point::Generator(); },
         prefix + curveEq + rejected},
        {"X the identity", [](DecStatement& s) { s.X = Point(); },
         prefix + "X is the identity" + rejected},
        {"g the generator", [](DecStatement& s) { s.Base = Point::Generator(); },
         prefix + curveEq + rejected},
        {"g the identity", [](DecStatement& s) { s.Base = Point(); },
         prefix + "g is the identity" + rejected},
    };
    cases::ExpectAllRejected(st, statements,
                             [&](const DecStatement& s) { return VerifyDec(f.ctx, s, good); });
}

TEST(Dec, OnlyTheSmallRepresentativeOfThePlaintextCounts) {
    // C's plaintext is y mod N0; y + N0 decrypts the same and gives another value mod q, so a
    // prover that could use it would show a false x. The range refuses it.
    const Fixture f;
    const Int& n0 = f.key.Public().N();
    const Secret y = bn::RandomSymmetric(kDecBits);
    struct Case {
        const char* name;
        Secret c, y;
        const char* want;
    };
    const Secret wrapped = bn::Add(y, n0);
    const Int past = Int::Pow2(kDecBits + kEpsilon + 1) + Int::FromU64(1);
    const Case cs[] = {
        {"y + N0 for C = Enc(y)", y, wrapped, "z1 out of range"},
        {"y past the range", Secret::FromPublic(past), Secret::FromPublic(past), "z1 out of range"},
        {"y + 1 for C = Enc(y)", y, bn::Add(y, Int::FromU64(1)),
         "(1+N0)^z1 z2^N0 != A C^e mod N0^2"},
    };
    for (const auto& c : cs) {
        SCOPED_TRACE(c.name);
        const auto [st, w] = f.Statement(c.c, c.y);
        auto r = VerifyDec(f.ctx, st, ProveDec(f.ctx, st, w).value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), std::string("verify dec: ") + c.want + ": proof rejected");
    }
}

TEST(Dec, ProofIsBoundToItsContext) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kDecBits));
    const DecProof proof = ProveDec(f.ctx, st, w).value();
    cases::ExpectBoundToContext(f.ctx, support::FixedPedersen(3).Public(),
                                [&](const ProofContext& ctx) { return VerifyDec(ctx, st, proof); });
}

TEST(Dec, DecodingIsStrict) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kDecBits));
    const base::Bytes enc = ProveDec(f.ctx, st, w)->Encode();
    cases::ExpectStrictDecoding(enc, DecodeDecProof);
    // The same field layout as the exponent proof's, another kind byte.
    cases::ExpectRefusedAsAnotherKind(enc, DecodeLogStarProof);
}

}  // namespace
}  // namespace crypto::zk
