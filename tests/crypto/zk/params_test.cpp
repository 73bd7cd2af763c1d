// The relations the range proofs' parameters must keep, proof by proof: every mask exceeds the
// e·x it covers by 2^kHidingBits, every verifier's bound admits the largest honest response, and
// the Paillier modulus holds every plaintext the affine step and the decryptions make.
#include "crypto/paillier/params.h"

#include <gtest/gtest.h>

#include "crypto/zk/dec.h"
#include "crypto/zk/sigma_internal.h"
#include "proof_cases.h"
#include "support/paillier_fixtures.h"

namespace crypto::zk {
namespace {

using bn::Int;
using paillier::kChallengeBits;
using paillier::kEll;
using paillier::kEllPrime;
using paillier::kEpsilon;
using paillier::kHidingBits;

// A response z = mask + e·x: the mask's range, the largest |x| it must hide, the largest |x| an
// honest prover puts under it (the same but for fac's v, whose σ is public), and the verifier's
// bound on z.
struct Response {
    const char* Name;
    Int Mask, Hidden, Carried, Bound;
};

std::vector<Response> responses() {
    const paillier::PedersenParams& v = support::FixedPedersen(0).Public();
    const paillier::PublicKey& key = support::FixedPaillierKey(1).Public();
    const Int& nh = v.N();
    const Int& n0 = key.N();
    const Int root = sigma::ISqrt(n0);
    const Int factor = Int::Pow2(paillier::kPrimeBits);  // p, q < 2^kPrimeBits
    auto p2 = [](unsigned bits) { return Int::Pow2(bits); };
    auto scaled = [](unsigned bits, const Int& m) { return bn::ShiftLeft(m, bits); };
    const unsigned L = kDecBits;
    const Int sigmaHat = scaled(kEll, n0 * nh) + scaled(kEll, nh) * factor;
    return {
        {"enc, log*, mul*, aff-g: z1 = α + e·x", sigma::SlackBound(), p2(kEll), p2(kEll),
         sigma::ResponseBound(kEll)},
        {"enc, log*, mul*, aff-g: γ + e·μ", scaled(kEll + kEpsilon, nh), scaled(kEll, nh),
         scaled(kEll, nh), sigma::MaskedBound(kEll, v)},
        {"aff-g: z2 = β + e·y", p2(kEllPrime + kEpsilon), p2(kEllPrime), p2(kEllPrime),
         sigma::ResponseBound(kEllPrime)},
        {"dec: z1 = α + e·y", p2(L + kEpsilon), p2(L), p2(L), sigma::ResponseBound(L)},
        {"dec: z3 = γ + e·μ", scaled(L + kEpsilon, nh), scaled(L, nh), scaled(L, nh),
         sigma::MaskedBound(L, v)},
        {"mul: z = α + e·k, k < q", n0, p2(kEll), p2(kEll), scaled(kChallengeBits + 1, n0)},
        {"fac: z1, z2 = α + e·p", scaled(kEll + kEpsilon, root), factor, factor,
         scaled(kEll + kEpsilon + 1, root)},
        {"fac: w1, w2 = x + e·μ", scaled(kEll + kEpsilon, nh), scaled(kEll, nh), scaled(kEll, nh),
         scaled(kEll + kEpsilon + 1, nh)},
        {"fac: v = r + e·(σ − ν·p)", scaled(kEll + kEpsilon, n0 * nh), scaled(kEll, nh) * factor,
         sigmaHat, scaled(kEll + kEpsilon + 1, n0 * nh)},
    };
}

TEST(RangeParams, EveryMaskHidesItsSecretTo2ToTheMinus128) {
    for (const Response& r : responses()) {
        SCOPED_TRACE(r.Name);
        const Int eX = bn::ShiftLeft(r.Hidden, kChallengeBits);
        EXPECT_GE(r.Mask, bn::ShiftLeft(eX, kHidingBits))
            << "mask of " << r.Mask.Bits() << " bits over |e·x| of " << eX.Bits();
    }
}

// The witness at the top of its range, the challenge at ±2^kChallengeBits and the mask at the
// top of its own: the verifier takes the response.
TEST(RangeParams, VerifiersAdmitTheLargestHonestResponse) {
    for (const Response& r : responses()) {
        SCOPED_TRACE(r.Name);
        const Int widest = r.Mask + bn::ShiftLeft(r.Carried, kChallengeBits);
        EXPECT_TRUE(bn::InSymmetricRange(widest, r.Bound));
        EXPECT_TRUE(bn::InSymmetricRange(-widest, r.Bound));
    }
}

// The affine step at its extremes: the receiver's k as wide as its encryption proof allows
// (±2^(ℓ+ε+2)), γ = q − 1 and β at ±2^ℓ′, or a sender's γ and β as wide as its affine proof
// allows; and the widest sum a party decrypts and proves. Each decrypts to the integer itself,
// with no wrap-around mod N.
TEST(RangeParams, AffinePlaintextsDoNotWrapAroundTheModulus) {
    const paillier::PrivateKey& own = support::FixedPaillierKey(0);
    const paillier::PublicKey& key = own.Public();
    const Int qLess = paillier::CurveOrder() - Int::FromU64(1);
    const Int kWide = Int::Pow2(kEll + kEpsilon + 2);
    const Int gammaWide = Int::Pow2(kEll + kEpsilon + 2);
    const Int betaWide = Int::Pow2(kEllPrime + kEpsilon + 2);
    struct Case {
        const char* Name;
        Int K, Gamma, Beta;
    };
    const Case cases[] = {
        {"receiver's k at its proof's bound", kWide, qLess, Int::Pow2(kEllPrime)},
        {"and negative", -kWide, qLess, -Int::Pow2(kEllPrime)},
        {"sender's γ and β at their proof's bounds", qLess, gammaWide, betaWide},
        {"and negative", qLess, -gammaWide, -betaWide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Int d = key.Add(key.ScalarMul(key.Encrypt(bn::Secret::FromPublic(c.K)), c.Gamma),
                              key.Encrypt(bn::Secret::FromPublic(c.Beta)));
        const Int m = cases::Centered(own.Decrypt(d).value().Reveal(), key.N());
        EXPECT_EQ(m, c.K * c.Gamma + c.Beta);
    }
    // What the decryption proof holds a sum to: y within ±2^(kDecBits+ε+2) below N/2.
    EXPECT_LT(Int::Pow2(kDecBits + kEpsilon + 2), bn::ShiftRight(key.N(), 1));
}

}  // namespace
}  // namespace crypto::zk
