#pragma once

#include "crypto/bn/bn.h"

// The threshold scheme's parameters for 128-bit security, stated once. Sizes are in bits.
namespace crypto::paillier {

// Paillier and ring-Pedersen moduli are products of two safe primes of half this size.
inline constexpr int kModulusBits = 3072;
inline constexpr int kPrimeBits = kModulusBits / 2;

// The range proofs' challenges e are uniform in ±2^kChallengeBits, not ±q: 2^129 + 1 challenges
// give 128 bits of soundness, and e·x stays far smaller than with e up to q.
inline constexpr unsigned kChallengeBits = 128;
// How far every mask of the range proofs exceeds the e·x it covers: a response α + e·x, α
// uniform in ±2^(bits+ε) and |e·x| <= 2^(kChallengeBits+bits), is 2^-kHidingBits from α alone.
inline constexpr unsigned kHidingBits = 128;

// The range proofs' bounds: secrets of ℓ bits, slack ε, the affine term's ℓ′.
inline constexpr unsigned kEll = 256;
// Masks in ±2^(ℓ+ε) over |e·x| <= 2^(ℓ+kChallengeBits): ε = kChallengeBits + kHidingBits.
inline constexpr unsigned kEpsilon = kChallengeBits + kHidingBits;
// The affine step's β ∈ ±2^ℓ′ hides k·γ from the receiver, whose k its encryption proof holds
// within ±2^(ℓ+ε+2) (twice the widest response over the least challenge difference, one), with
// γ below q < 2^ℓ: ℓ′ = 2ℓ + ε + 2 + kHidingBits.
inline constexpr unsigned kEllPrime = 2 * kEll + kEpsilon + 2 + kHidingBits;

// Repetitions of the binary- or bit-challenge proofs (the Paillier–Blum modulus and the
// ring-Pedersen parameters), one bit of soundness each.
inline constexpr int kRepetitions = 128;

// What the moduli must leave room for. The widest plaintext any party decrypts is a sum over up
// to 2^16 parties of affine plaintexts, each within ±2^(ℓ′+ε+2) by its proof, and the
// decryption proof holds that sum only within ±2^(ℓ′+2ε+22): it must stay below N/2, so that no
// sum wraps around N and its value mod q is the integer's.
static_assert(static_cast<int>(kEllPrime + 2 * kEpsilon + 22) < kModulusBits - 1);
// The no-small-factor proof holds both factors above √N / 2^(ℓ+ε+2); that must exceed 2^ℓ.
static_assert(static_cast<int>(2 * kEll + kEpsilon + 2) < kModulusBits / 2 - 1);
// The multiplication proof masks e·x, x below 2^ℓ, with an α uniform in [0, N).
static_assert(static_cast<int>(kEll + kChallengeBits + kHidingBits) < kModulusBits - 1);

// Order q of the secp256k1 group.
const bn::Int& CurveOrder();

}  // namespace crypto::paillier
