#include "crypto/zk/fac.h"

#include <gtest/gtest.h>

#include "crypto/paillier/params.h"
#include "crypto/zk/sigma_internal.h"
#include "proof_cases.h"
#include "support/paillier_fixtures.h"

namespace crypto::zk {
namespace {

using bn::Int;
using bn::Secret;
using cases::IntField;
using paillier::kEll;
using paillier::kEpsilon;

struct Fixture {
    const paillier::PrivateKey& key = support::FixedPaillierKey(1);
    const paillier::PedersenParams& verifier = support::FixedPedersen(1).Public();
    const base::Bytes session = cases::Bytes("fac-session");
    ProofContext ctx{session, 4, &verifier};
    const FacStatement st{key.Public()};
    const FacWitness w{key.P(), key.Q()};
};

TEST(Fac, HonestProofsVerifyAndSurviveTheirEncoding) {
    const Fixture f;
    for (const FacWitness& w : {f.w, FacWitness{f.w.Q, f.w.P}}) {
        const FacProof proof = ProveFac(f.ctx, f.st, w);
        EXPECT_TRUE(VerifyFac(f.ctx, f.st, proof).has_value());
        auto back = DecodeFacProof(proof.Encode());
        ASSERT_TRUE(back.has_value());
        EXPECT_TRUE(VerifyFac(f.ctx, f.st, *back).has_value());
    }
}

TEST(Fac, RefusesEveryTamperedField) {
    const Fixture f;
    const FacProof good = ProveFac(f.ctx, f.st, f.w);
    const Int& n0 = f.key.Public().N();
    const Int& nh = f.verifier.N();
    const Int ph = support::SafePrimes()[2 * support::kFixedKeys + 3].Reveal();
    const Int sigmaBound = ShiftLeft(n0 * nh, kEll);
    // α at the top of ±2^(ℓ+ε)·√N0 and e·p up to 2^(kChallengeBits+kPrimeBits) fit within it.
    const Int zBound = ShiftLeft(sigma::ISqrt(n0), kEll + kEpsilon + 1);
    const Int wBound = ShiftLeft(nh, kEll + kEpsilon + 1);
    const Int vBound = ShiftLeft(n0 * nh, kEll + kEpsilon + 1);
    const std::string eq1 = "s^z1 t^w1 != A P^e mod Nhat";
    const std::string eq2 = "s^z2 t^w2 != B Q^e mod Nhat";
    const std::string eq3 = "Q^z1 t^v != T R^e mod Nhat";
    using P = FacProof;
    const std::vector<IntField<P>> fields = {
        {"P", &P::P, &nh, "Z*_Nhat", &ph, nullptr, eq1},
        {"Q", &P::Q, &nh, "Z*_Nhat", &ph, nullptr, eq1},
        {"A", &P::A, &nh, "Z*_Nhat", &ph, nullptr, eq1},
        {"B", &P::B, &nh, "Z*_Nhat", &ph, nullptr, eq1},
        {"T", &P::T, &nh, "Z*_Nhat", &ph, nullptr, eq1},
        {"sigma", &P::Sigma, nullptr, nullptr, nullptr, &sigmaBound, eq1},
        {"z1", &P::Z1, nullptr, nullptr, nullptr, &zBound, eq1},
        {"z2", &P::Z2, nullptr, nullptr, nullptr, &zBound, eq2},
        {"w1", &P::W1, nullptr, nullptr, nullptr, &wBound, eq1},
        {"w2", &P::W2, nullptr, nullptr, nullptr, &wBound, eq2},
        {"v", &P::V, nullptr, nullptr, nullptr, &vBound, eq3},
    };
    cases::ExpectEdgesDecode(fields, good, DecodeFacProof);
    const std::string prefix = "verify fac: ";
    const std::string rejected = ": proof rejected";
    auto table = cases::FieldCases(fields, good, n0, prefix);
    table.push_back(cases::Swap("P", &P::P, "Q", &P::Q, prefix + eq1 + rejected));
    table.push_back(cases::Swap("A", &P::A, "B", &P::B, prefix + eq1 + rejected));
    table.push_back(cases::Swap("z1", &P::Z1, "z2", &P::Z2, prefix + eq1 + rejected));
    table.push_back(cases::Swap("w1", &P::W1, "w2", &P::W2, prefix + eq1 + rejected));
    table.push_back(
        cases::Swap("sigma", &P::Sigma, "v", &P::V, prefix + "sigma out of range" + rejected));
    cases::ExpectAllRejected(good, table, [&](const P& p) { return VerifyFac(f.ctx, f.st, p); });

    // The proof of one modulus is none for another. Which check refuses it depends on the
    // proof's random σ: the range of σ follows the modulus, so either may come first.
    const FacStatement other{support::FixedPaillierKey(2).Public()};
    auto r = VerifyFac(f.ctx, other, good);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrProofRejected)) << r.error().Message();
}

TEST(Fac, ProofIsBoundToItsContext) {
    const Fixture f;
    const FacProof proof = ProveFac(f.ctx, f.st, f.w);
    cases::ExpectBoundToContext(
        f.ctx, support::FixedPedersen(2).Public(),
        [&](const ProofContext& ctx) { return VerifyFac(ctx, f.st, proof); });
}

// A modulus of 3072 bits made of 7 · 11 · 19 and one large prime: whichever way its prover
// splits it, one factor is far above √N0 and its response leaves the range. Factors that fit the
// range but do not multiply to N0 fail the last equation.
TEST(Fac, ModulusWithSmallFactorsIsRefused) {
    const Fixture f;
    const support::BadModulus* bad = nullptr;
    const auto moduli = support::BadModuli();
    for (const auto& m : moduli) {
        if (m.Name == "small-factors") bad = &m;
    }
    ASSERT_NE(bad, nullptr);
    ASSERT_EQ(bad->Factors.size(), 4u);
    const FacStatement st{paillier::NewPublicKey(bad->N).value()};
    const Int& big = bad->Factors[3];
    const Int small = bad->Factors[0] * bad->Factors[1] * bad->Factors[2];
    const Int one = Int::FromU64(1);
    struct Case {
        const char* name;
        Int p, q;
        const char* want;
    };
    const Case cs[] = {
        {"7·11·19 and the large prime", small, big, "z2 out of range"},
        {"the large prime and 7·11·19", big, small, "z1 out of range"},
        {"7 and the rest", bad->Factors[0], bad->Factors[1] * bad->Factors[2] * big,
         "z2 out of range"},
        {"1 and N0", one, bad->N, "z2 out of range"},
        {"an honest key's factors", f.key.P().Reveal(), f.key.Q().Reveal(),
         "Q^z1 t^v != T R^e mod Nhat"},
    };
    for (const auto& c : cs) {
        SCOPED_TRACE(c.name);
        const FacWitness w{Secret::FromPublic(c.p), Secret::FromPublic(c.q)};
        auto r = VerifyFac(f.ctx, st, ProveFac(f.ctx, st, w));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), std::string("verify fac: ") + c.want + ": proof rejected");
    }
}

TEST(Fac, DecodingIsStrict) {
    const Fixture f;
    cases::ExpectStrictDecoding(ProveFac(f.ctx, f.st, f.w).Encode(), DecodeFacProof);
}

}  // namespace
}  // namespace crypto::zk
