#pragma once

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "crypto/bn/bn.h"

// Points and scalars of secp256k1 for the proofs, over libsecp256k1. Scalars are bn values
// taken mod q (paillier::CurveOrder()).
namespace crypto::zk {

// A point of the secp256k1 group, the identity included (it has no encoding).
class Point {
public:
    // The identity.
    Point() = default;
    // The generator G.
    static Point Generator();
    // A 33-byte compressed point; nothing for any other length, a non-point or the identity.
    static std::optional<Point> Parse(base::ByteView compressed);
    // k·G for a secret k (reduced mod q), in constant time.
    static Point BaseMul(const bn::Secret& k);
    // k·G for a fresh secret k uniform in [1, q), drawn here and handed back through k, in
    // constant time: a nonce and its commitment.
    static Point BaseMulRandom(bn::Secret& k);
    // k·G for a public k of either sign (reduced mod q), by the same precomputed table.
    static Point BaseMul(const bn::Int& k);

    bool IsIdentity() const { return identity_; }
    // The 33-byte compressed encoding; the identity has none and aborts.
    std::array<std::uint8_t, 33> Encode() const;

    // k·P for a public k of either sign (reduced mod q).
    Point Mul(const bn::Int& k) const;
    // k·P for a secret k, in constant time.
    Point Mul(const bn::Secret& k) const;
    friend Point operator+(const Point& a, const Point& b);
    friend bool operator==(const Point& a, const Point& b);

private:
    secp256k1_pubkey key_{};
    bool identity_ = true;
};

// a + e·x mod q for secrets a and x and a public e, in constant time by libsecp256k1's scalar
// arithmetic (a fraction of BIGNUM's cost at this size): the response of a Schnorr-style proof.
// Nothing when a, x or e lies outside [1, q) or the result is 0, which the caller then computes
// by bn instead.
std::optional<bn::Secret> ScalarMulAdd(const bn::Secret& a, const bn::Int& e, const bn::Secret& x);

}  // namespace crypto::zk
