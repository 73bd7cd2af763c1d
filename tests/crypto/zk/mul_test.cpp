#include "crypto/zk/mul.h"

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

struct Fixture {
    const paillier::PrivateKey& key = support::FixedPaillierKey(1);
    const base::Bytes session = cases::Bytes("mul-session");
    ProofContext ctx{session, 3, nullptr};
    const Int y = key.Public().Encrypt(bn::RandomBelow(paillier::CurveOrder()));

    // X = Enc(x), C = Y^cx · ρ^N, and the witness (x, ρ, ρ_x): the honest prover has cx = x.
    std::pair<MulStatement, MulWitness> Statement(const Secret& x, const Secret& cx) const {
        const paillier::PublicKey& k = key.Public();
        Secret rhoX, rho;
        const Int bigX = k.Encrypt(x, &rhoX);
        const Int c = k.Add(k.ScalarMul(y, cx).Reveal(), k.Encrypt(Int(), &rho));
        return {MulStatement{k, bigX, y, c}, MulWitness{x, rho, rhoX}};
    }
    std::pair<MulStatement, MulWitness> Statement() const {
        const Secret x = bn::RandomBelow(paillier::CurveOrder());
        return Statement(x, x);
    }
};

TEST(Mul, HonestProofsVerifyAndSurviveTheirEncoding) {
    const Fixture f;
    const paillier::PublicKey& k = f.key.Public();
    // Scalars, and the largest plaintext a ciphertext holds.
    const Secret xs[] = {bn::RandomBelow(paillier::CurveOrder()), Secret::FromU64(1),
                         Secret::FromPublic(k.N() - Int::FromU64(1))};
    for (const auto& x : xs) {
        SCOPED_TRACE(x.Reveal().Hex().substr(0, 8));
        const auto [st, w] = f.Statement(x, x);
        cases::ExpectVerifiesThroughEncoding(
            ProveMul(f.ctx, st, w), [&](const MulProof& p) { return VerifyMul(f.ctx, st, p); },
            DecodeMulProof);
        const MulWitness byFactors{w.X, w.Rho, w.RhoX, &f.key};
        EXPECT_TRUE(VerifyMul(f.ctx, st, ProveMul(f.ctx, st, byFactors).value()));
        // C encrypts the product of the plaintexts.
        const Int want = bn::ModMul(x.Reveal(), f.key.Decrypt(f.y)->Reveal(), k.N());
        EXPECT_EQ(f.key.Decrypt(st.C)->Reveal(), want);
    }
}

TEST(Mul, RefusesEveryTamperedField) {
    const Fixture f;
    const auto [st, w] = f.Statement();
    const MulProof good = ProveMul(f.ctx, st, w).value();
    const Int& n = f.key.Public().N();
    const Int n2 = f.key.Public().NSquared();
    const Int p = f.key.P().Reveal();
    const Int zBound = ShiftLeft(n, paillier::kChallengeBits + 1);
    const std::string first = "Y^z u^N != A C^e mod N^2";
    const std::string second = "(1+N)^z v^N != B X^e mod N^2";
    const std::vector<IntField<MulProof>> fields = {
        {"A", &MulProof::A, &n2, "Z*_N^2", &p, nullptr, first},
        {"B", &MulProof::B, &n2, "Z*_N^2", &p, nullptr, first},
        {"z", &MulProof::Z, nullptr, nullptr, nullptr, &zBound, first},
        {"u", &MulProof::U, &n, "Z*_N", &p, nullptr, first},
        {"v", &MulProof::V, &n, "Z*_N", &p, nullptr, second},
    };
    cases::ExpectEdgesDecode(fields, good, DecodeMulProof);
    const std::string prefix = "verify mul: ";
    const std::string rejected = ": proof rejected";
    auto table = cases::FieldCases(fields, good, n, prefix);
    table.push_back(cases::Swap("A", &MulProof::A, "B", &MulProof::B, prefix + first + rejected));
    table.push_back(cases::Swap("u", &MulProof::U, "v", &MulProof::V, prefix + first + rejected));
    cases::ExpectAllRejected(good, table,
                             [&](const MulProof& pr) { return VerifyMul(f.ctx, st, pr); });

    const auto [other, unused] = f.Statement(w.X, w.X);
    const std::vector<Tamper<MulStatement>> statements = {
        {"X re-encrypted", [&](MulStatement& s) { s.X = other.X; }, prefix + first + rejected},
        {"C re-randomised", [&](MulStatement& s) { s.C = other.C; }, prefix + first + rejected},
        {"X and Y swapped", [](MulStatement& s) { std::swap(s.X, s.Y); },
         prefix + first + rejected},
        {"Y set to N^2 - 1", [&](MulStatement& s) { s.Y = n2 - Int::FromU64(1); },
         prefix + first + rejected},
        {"X set to N", [&](MulStatement& s) { s.X = n; }, prefix + "X not in Z*_N^2" + rejected},
        {"Y set to 0", [](MulStatement& s) { s.Y = Int(); }, prefix + "Y not in Z*_N^2" + rejected},
        {"C set to p", [&](MulStatement& s) { s.C = p; }, prefix + "C not in Z*_N^2" + rejected},
    };
    cases::ExpectAllRejected(st, statements,
                             [&](const MulStatement& s) { return VerifyMul(f.ctx, s, good); });
}

TEST(Mul, ProductOfAnotherPlaintextIsRefused) {
    // C = Y^(x+1): the prover's witness is the x that X encrypts, and no other fits both.
    const Fixture f;
    const Secret x = bn::RandomBelow(paillier::CurveOrder());
    const auto [st, w] = f.Statement(x, bn::Add(x, Int::FromU64(1)));
    auto r = VerifyMul(f.ctx, st, ProveMul(f.ctx, st, w).value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "verify mul: Y^z u^N != A C^e mod N^2: proof rejected");
}

TEST(Mul, ProofIsBoundToItsSessionAndProver) {
    // The proof carries no verifier's parameters: every verifier checks the same one.
    const Fixture f;
    const auto [st, w] = f.Statement();
    const MulProof proof = ProveMul(f.ctx, st, w).value();
    const paillier::PedersenParams& anyVerifier = support::FixedPedersen(0).Public();
    EXPECT_TRUE(VerifyMul({f.session, f.ctx.Prover, &anyVerifier}, st, proof).has_value());
    base::Bytes otherSession = f.session;
    otherSession.push_back('2');
    for (const ProofContext& other : {ProofContext{otherSession, f.ctx.Prover, nullptr},
                                      ProofContext{f.session, f.ctx.Prover + 1, nullptr}}) {
        auto r = VerifyMul(other, st, proof);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().Is(ErrProofRejected));
    }
}

TEST(Mul, DecodingIsStrict) {
    const Fixture f;
    const auto [st, w] = f.Statement();
    cases::ExpectStrictDecoding(ProveMul(f.ctx, st, w)->Encode(), DecodeMulProof);
}

}  // namespace
}  // namespace crypto::zk
