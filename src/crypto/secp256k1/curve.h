#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/bigint.h"
#include "base/bytes.h"

namespace secp256k1 {

// A point in affine coordinates; (0, 0) stands for the point at infinity.
struct Point {
    base::BigInt X;
    base::BigInt Y;
    friend bool operator==(const Point&, const Point&) = default;
};

// The secp256k1 domain parameters. One record per process (S256), read-only after start.
struct BitCurve {
    base::BigInt P;   // field prime
    base::BigInt N;   // group order
    base::BigInt B;   // curve constant, 7
    base::BigInt Gx;  // base point
    base::BigInt Gy;
    int BitSize = 0;

    BitCurve Params() const { return *this; }

    // y² ≡ x³ + B (mod P).
    bool IsOnCurve(const base::BigInt& x, const base::BigInt& y) const;
    // Affine addition and doubling in plain integer arithmetic (Jacobian inside). Off the
    // service's paths; they give the curve record its full group law.
    Point Add(const base::BigInt& x1,
              const base::BigInt& y1,
              const base::BigInt& x2,
              const base::BigInt& y2) const;
    Point Double(const base::BigInt& x1, const base::BigInt& y1) const;

    // k·(Bx, By) in constant time through libsecp256k1, k a big-endian scalar of at most
    // 32 bytes (longer is a programming error and aborts). No point (nullopt) when k is zero
    // or not below N, or when (Bx, By) is not a point of the curve.
    std::optional<Point> ScalarMult(const base::BigInt& bx,
                                    const base::BigInt& by,
                                    base::ByteView k) const;
    std::optional<Point> ScalarBaseMult(base::ByteView k) const { return ScalarMult(Gx, Gy, k); }
};

// The process-wide curve record.
const BitCurve& S256();

}  // namespace secp256k1
