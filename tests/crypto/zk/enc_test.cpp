#include "crypto/zk/enc.h"

#include <gtest/gtest.h>

#include "crypto/paillier/params.h"
#include "crypto/zk/log_star.h"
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
    const paillier::PedersenParams& verifier = support::FixedPedersen(0).Public();
    const base::Bytes session = cases::Bytes("enc-session");
    ProofContext ctx{session, 3, &verifier};

    // A statement for k, with its witness.
    std::pair<EncStatement, EncWitness> Statement(const Secret& k) const {
        Secret rho;
        const Int c = key.Public().Encrypt(k, &rho);
        return {EncStatement{key.Public(), c}, EncWitness{k, rho}};
    }
};

TEST(Enc, HonestProofsVerifyAndSurviveTheirEncoding) {
    const Fixture f;
    const Int bound = Int::Pow2(kEll);
    const Secret ks[] = {bn::RandomSymmetric(kEll), Secret::FromPublic(bound),
                         Secret::FromPublic(-bound), Secret()};
    for (const auto& k : ks) {
        SCOPED_TRACE(k.Reveal().Hex().substr(0, 8));
        const auto [st, w] = f.Statement(k);
        cases::ExpectVerifiesThroughEncoding(
            ProveEnc(f.ctx, st, w), [&](const EncProof& p) { return VerifyEnc(f.ctx, st, p); },
            DecodeEncProof);
        // The prover that holds the key's factors encrypts by CRT.
        const EncWitness byFactors{w.K, w.Rho, &f.key};
        EXPECT_TRUE(VerifyEnc(f.ctx, st, ProveEnc(f.ctx, st, byFactors).value()));
    }
}

TEST(Enc, RefusesEveryTamperedField) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const EncProof good = ProveEnc(f.ctx, st, w).value();
    const cases::RangeModuli m(f.key, f.verifier);
    const Int& n0 = m.N0;
    const Int zBound = cases::WidestResponse(kEll);
    const Int z3Bound = ShiftLeft(m.NHat, kEll + kEpsilon + 1);
    const std::string paillierEq = "(1+N0)^z1 z2^N0 != A K^e mod N0^2";
    const std::string pedersenEq = "s^z1 t^z3 != C S^e mod Nhat";
    const std::vector<IntField<EncProof>> fields = {
        {"S", &EncProof::S, &m.NHat, "Z*_Nhat", &m.PHat, nullptr, paillierEq},
        {"A", &EncProof::A, &m.N02, "Z*_N0^2", &m.P0, nullptr, paillierEq},
        {"C", &EncProof::C, &m.NHat, "Z*_Nhat", &m.PHat, nullptr, paillierEq},
        {"z1", &EncProof::Z1, nullptr, nullptr, nullptr, &zBound, paillierEq},
        {"z2", &EncProof::Z2, &n0, "Z*_N0", &m.P0, nullptr, paillierEq},
        {"z3", &EncProof::Z3, nullptr, nullptr, nullptr, &z3Bound, pedersenEq},
    };
    cases::ExpectEdgesDecode(fields, good, DecodeEncProof);
    const std::string prefix = "verify enc: ";
    auto table = cases::FieldCases(fields, good, n0, prefix);
    table.push_back(cases::Swap("S", &EncProof::S, "C", &EncProof::C,
                                prefix + paillierEq + ": proof rejected"));
    table.push_back(cases::Swap("z1", &EncProof::Z1, "z3", &EncProof::Z3,
                                prefix + "z1 out of range: proof rejected"));
    table.push_back(cases::Swap("A", &EncProof::A, "z2", &EncProof::Z2,
                                prefix + "z2 not in Z*_N0: proof rejected"));
    cases::ExpectAllRejected(good, table,
                             [&](const EncProof& p) { return VerifyEnc(f.ctx, st, p); });

    // The statement is bound as a whole: another encryption of the same plaintext, another key.
    const auto [other, unused] = f.Statement(w.K);
    const paillier::PublicKey& key1 = support::FixedPaillierKey(1).Public();
    const std::vector<Tamper<EncStatement>> statements = {
        {"K re-randomised", [&](EncStatement& s) { s.K = other.K; },
         prefix + paillierEq + ": proof rejected"},
        {"K set to 0", [](EncStatement& s) { s.K = Int(); },
         prefix + "K not in Z*_N0^2: proof rejected"},
        {"K set to N0^2 - 1", [&](EncStatement& s) { s.K = m.N02 - Int::FromU64(1); },
         prefix + paillierEq + ": proof rejected"},
        {"K a multiple of p", [&](EncStatement& s) { s.K = m.P0; },
         prefix + "K not in Z*_N0^2: proof rejected"},
        {"another key", [&](EncStatement& s) { s.Key = key1; }, ""},
    };
    cases::ExpectAllRejected(st, statements,
                             [&](const EncStatement& s) { return VerifyEnc(f.ctx, s, good); });
}

// For k = 1 the challenge is z1 − α, and α is the plaintext of A. With it the proof moves to a
// re-randomised K with every equation still true under the old challenge: only K's place in
// the transcript refuses it.
TEST(Enc, ChallengeCoversTheCiphertext) {
    const Fixture f;
    const paillier::PublicKey& key = f.key.Public();
    const auto [st, w] = f.Statement(Secret::FromU64(1));
    const EncProof good = ProveEnc(f.ctx, st, w).value();
    const Int alpha = cases::Centered(f.key.Decrypt(good.A)->Reveal(), key.N());
    const Int e = good.Z1 - alpha;
    ASSERT_TRUE(e <= Int::Pow2(paillier::kChallengeBits) &&
                -e <= Int::Pow2(paillier::kChallengeBits));

    const auto moved = cases::Rerandomise(key, st.K, good.Z2, e);
    EncStatement st2 = st;
    st2.K = moved.C;
    EncProof forged = good;
    forged.Z2 = moved.Z;
    ASSERT_EQ(key.EncryptPublic(forged.Z1, forged.Z2), key.Add(forged.A, key.ScalarMul(st2.K, e)));
    auto r = VerifyEnc(f.ctx, st2, forged);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "verify enc: (1+N0)^z1 z2^N0 != A K^e mod N0^2: proof rejected");
}

TEST(Enc, ProofIsBoundToItsContext) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const EncProof proof = ProveEnc(f.ctx, st, w).value();
    cases::ExpectBoundToContext(f.ctx, support::FixedPedersen(1).Public(),
                                [&](const ProofContext& ctx) { return VerifyEnc(ctx, st, proof); });
}

// A plaintext with no representative in ±2^(ℓ+ε+1) cannot be proved: the honest prover's z1 leaves
// the range, and a prover that answers for a small plaintext fails the Paillier equation.
TEST(Enc, PlaintextOutsideTheRangeIsRefused) {
    const Fixture f;
    const Int& n0 = f.key.Public().N();
    const Int past = Int::Pow2(kEll + kEpsilon + 1) + Int::FromU64(1);
    const Int half = ShiftRight(n0, 1);
    const Int ks[] = {past, -past, half, past - n0};
    for (const auto& k : ks) {
        SCOPED_TRACE(k.Hex().substr(0, 8));
        const auto [st, w] = f.Statement(Secret::FromPublic(k));
        auto r = VerifyEnc(f.ctx, st, ProveEnc(f.ctx, st, w).value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(), "verify enc: z1 out of range: proof rejected");

        const EncWitness small{Secret::FromPublic(bn::Mod(k, Int::Pow2(kEll))), w.Rho};
        r = VerifyEnc(f.ctx, st, ProveEnc(f.ctx, st, small).value());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().Message(),
                  "verify enc: (1+N0)^z1 z2^N0 != A K^e mod N0^2: proof rejected");
    }
}

TEST(Enc, DecodingIsStrict) {
    const Fixture f;
    const auto [st, w] = f.Statement(bn::RandomSymmetric(kEll));
    const base::Bytes enc = ProveEnc(f.ctx, st, w)->Encode();
    cases::ExpectStrictDecoding(enc, DecodeEncProof);
    // Another kind of proof does not decode as this one.
    auto r = DecodeLogStarProof(enc);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "decode log* proof: proof of kind 5, want 7: invalid proof encoding");
}

TEST(Enc, ProverRefusesAnImpossibleStatement) {
    const Fixture f;
    auto [st, w] = f.Statement(Secret::FromU64(1));
    st.K = f.key.Public().N();
    auto r = ProveEnc(f.ctx, st, w);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrInvalidStatement));
}

}  // namespace
}  // namespace crypto::zk
