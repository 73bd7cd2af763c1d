#include "crypto/paillier/paillier.h"

#include <gtest/gtest.h>

#include "crypto/paillier/params.h"
#include "support/paillier_fixtures.h"

namespace crypto::paillier {
namespace {

using bn::Int;
using bn::Secret;

// Textbook decryption without CRT, in public arithmetic: L(c^φ mod N²) · φ^-1 mod N.
Int plainDecrypt(const PrivateKey& key, const Int& c) {
    const PublicKey& pub = key.Public();
    const Int phi = key.Phi().Reveal();
    const Int u = *bn::ModExp(c, phi, pub.N2Modulus());
    const Int l = bn::Div(u - Int::FromU64(1), pub.N()).Reveal();
    return bn::ModMul(l, *bn::ModInverse(phi, pub.N()), pub.N());
}

TEST(Paillier, DecryptionInvertsEncryptionWithAndWithoutCRT) {
    for (int k = 0; k < support::kFixedKeys; ++k) {
        SCOPED_TRACE(k);
        const PrivateKey& key = support::FixedPaillierKey(k);
        const PublicKey& pub = key.Public();
        for (int i = 0; i < 2; ++i) {
            const Secret m = bn::RandomSymmetric(kModulusBits + 8);
            Secret r;
            const Int c = pub.Encrypt(m, &r);
            ASSERT_TRUE(pub.IsCiphertext(c));
            const Int want = bn::Mod(m.Reveal(), pub.N());
            EXPECT_EQ(key.Decrypt(c)->Reveal(), want);
            EXPECT_EQ(plainDecrypt(key, c), want);
            EXPECT_EQ(pub.Encrypt(m, r), c);
            EXPECT_EQ(pub.EncryptPublic(m.Reveal(), r.Reveal()), c);
            // The holder's encryption by CRT: the same ciphertext for the same randomness.
            EXPECT_EQ(key.Encrypt(m, r), c);
            Secret own;
            const Int byFactors = key.Encrypt(m, &own);
            EXPECT_EQ(key.Decrypt(byFactors)->Reveal(), want);
            EXPECT_EQ(pub.Encrypt(m, own), byFactors);
        }
        // The edges of the randomness: 1 and N − 1.
        const Secret one = Secret::FromPublic(Int::FromU64(1));
        const Secret top = Secret::FromPublic(pub.N() - Int::FromU64(1));
        for (const Secret* r : {&one, &top}) {
            EXPECT_EQ(key.Encrypt(Int::FromU64(7), *r), pub.Encrypt(Int::FromU64(7), *r));
        }
        // A ciphertext that is no encryption of a known value still decrypts alike.
        const Int c = bn::RandomPublicBelow(pub.NSquared());
        if (pub.IsCiphertext(c)) {
            EXPECT_EQ(key.Decrypt(c)->Reveal(), plainDecrypt(key, c));
        }
    }
}

TEST(Paillier, OperationsAreHomomorphic) {
    const PrivateKey& key = support::FixedPaillierKey(0);
    const PublicKey& pub = key.Public();
    const Int& n = pub.N();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Secret a = bn::RandomSymmetric(kEll + kEpsilon);
        const Secret b = bn::RandomSymmetric(kModulusBits);
        const Secret k = bn::RandomSymmetric(kEllPrime);
        const Int ca = pub.Encrypt(a);
        const Int cb = pub.Encrypt(b);
        EXPECT_EQ(key.Decrypt(pub.Add(ca, cb))->Reveal(), bn::Mod(a.Reveal() + b.Reveal(), n));
        const Int want = bn::Mod(k.Reveal() * a.Reveal(), n);
        EXPECT_EQ(key.Decrypt(pub.ScalarMul(ca, k.Reveal()))->Reveal(), want);
        EXPECT_EQ(key.Decrypt(pub.ScalarMul(ca, k).Reveal())->Reveal(), want);
        EXPECT_EQ(pub.ScalarMul(ca, k).Reveal(), pub.ScalarMul(ca, k.Reveal()));
    }
}

// Exponentiation by the factors agrees with the plain one on units and on exponents of any size.
TEST(Paillier, ExponentiationByFactorsAgreesWithThePlainOne) {
    const PrivateKey& key = support::FixedPaillierKey(2);
    const PublicKey& pub = key.Public();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Secret base = bn::RandomUnit(pub.N());
        const Secret exp = bn::RandomBelow(Int::Pow2(i % 2 ? kModulusBits + 64 : 64));
        EXPECT_EQ(key.Crt().Exp(base, exp).Reveal(),
                  *bn::ModExp(base.Reveal(), exp.Reveal(), pub.NModulus()));
    }
}

TEST(Paillier, RefusesNonCiphertexts) {
    const PrivateKey& key = support::FixedPaillierKey(1);
    const PublicKey& pub = key.Public();
    const Int one = Int::FromU64(1);
    const Int cases[] = {Int(), pub.NSquared(), pub.NSquared() + one,
                         -one,  pub.N(),        key.P().Reveal() * Int::FromU64(5)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Hex().substr(0, 16));
        EXPECT_FALSE(pub.IsCiphertext(c));
        auto m = key.Decrypt(c);
        ASSERT_FALSE(m.has_value());
        EXPECT_TRUE(m.error().Is(ErrInvalidCiphertext));
    }
    EXPECT_TRUE(pub.IsCiphertext(one));
}

TEST(Paillier, KeysNeedTwoDistinctBlumPrimesOfTheSize) {
    const auto& primes = support::SafePrimes();
    const auto bad = support::BadModuli();
    const Secret nonBlumP = Secret::FromPublic(bad[0].Factors[0]);
    const Secret small = GenerateSafePrime(64).value();
    struct Case {
        const char* name;
        const Secret& p;
        const Secret& q;
    };
    const Case cases[] = {
        {"primes 1 mod 4", nonBlumP, primes[1]},
        {"equal primes", primes[0], primes[0]},
        {"short prime", small, primes[1]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = NewPrivateKey(c.p, c.q);
        ASSERT_FALSE(key.has_value());
        EXPECT_TRUE(key.error().Is(ErrInvalidKey));
    }
    EXPECT_TRUE(NewPrivateKey(primes[0], primes[1]).has_value());
}

TEST(Paillier, GeneratesSafeBlumPrimes) {
    for (int bits : {16, 64, 160}) {
        SCOPED_TRACE(bits);
        const Int p = GenerateSafePrime(bits).value().Reveal();
        EXPECT_EQ(p.Bits(), bits);
        EXPECT_EQ(bn::Mod(p, Int::FromU64(4)), Int::FromU64(3));
        EXPECT_TRUE(bn::IsProbablePrime(p));
        EXPECT_TRUE(bn::IsProbablePrime(bn::ShiftRight(p, 1)));
    }
}

}  // namespace
}  // namespace crypto::paillier
