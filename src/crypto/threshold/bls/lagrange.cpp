#include "crypto/threshold/bls/lagrange.h"

#include <array>

namespace threshold::bls {

namespace {

blst_fr scalarFromUint(std::uint64_t v) {
    const std::uint64_t limbs[4] = {v, 0, 0, 0};
    blst_fr out;
    blst_fr_from_uint64(&out, limbs);
    return out;
}

// r − 2, little-endian 64-bit limbs: the exponent of inversion by Fermat's little theorem.
constexpr std::array<std::uint64_t, 4> kOrderMinusTwo = {
    0xfffffffeffffffffULL, 0x53bda402fffe5bfeULL, 0x3339d80809a1d805ULL, 0x73eda753299d7d48ULL};

// a^(r−2), which is 1/a for a ≠ 0 and 0 for a = 0.
blst_fr invert(const blst_fr& a) {
    blst_fr result = scalarFromUint(1);
    for (int limb = 3; limb >= 0; --limb) {
        for (int bit = 63; bit >= 0; --bit) {
            blst_fr_sqr(&result, &result);
            if ((kOrderMinusTwo[limb] >> bit) & 1) blst_fr_mul(&result, &result, &a);
        }
    }
    return result;
}

// A G2 point in projective form over blst's own arithmetic.
class G2Point {
public:
    void SetIdentity() { point_ = blst_p2{}; }
    void SetAffine(const blst_p2_affine& affine) { blst_p2_from_affine(&point_, &affine); }
    G2Point ScalarMult(const blst_fr& k) const {
        blst_scalar scalar;
        blst_scalar_from_fr(&scalar, &k);
        G2Point out;
        blst_p2_mult(&out.point_, &point_, scalar.b, 255);
        return out;
    }
    void Add(const G2Point& other) { blst_p2_add_or_double(&point_, &point_, &other.point_); }
    blst_p2_affine Affine() const {
        blst_p2_affine out;
        blst_p2_to_affine(&out, &point_);
        return out;
    }

private:
    blst_p2 point_{};
};

}  // namespace

std::vector<blst_fr> ComputeLagrangeCoefficients(std::span<const std::uint64_t> points) {
    std::vector<blst_fr> lambdas;
    lambdas.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const blst_fr xi = scalarFromUint(points[i]);
        blst_fr num = scalarFromUint(1);
        blst_fr den = scalarFromUint(1);
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (j == i) continue;
            const blst_fr xj = scalarFromUint(points[j]);
            blst_fr diff;
            blst_fr_sub(&diff, &xj, &xi);
            blst_fr_mul(&num, &num, &xj);
            blst_fr_mul(&den, &den, &diff);
        }
        const blst_fr inv = invert(den);
        blst_fr lambda;
        blst_fr_mul(&lambda, &num, &inv);
        lambdas.push_back(lambda);
    }
    return lambdas;
}

bool IsScalarOne(const blst_fr& s) {
    const blst_fr one = scalarFromUint(1);
    std::uint64_t diff = 0;
    for (std::size_t i = 0; i < std::size(s.l); ++i)
        diff |= s.l[i] ^ one.l[i];
    return diff == 0;
}

base::Result<std::shared_ptr<const Signature>> AggregateWithLagrange(
    std::span<const std::shared_ptr<const SignatureShare>> shares,
    std::span<const blst_fr> lambdas) {
    if (shares.size() != lambdas.size()) {
        return base::Failf("shares and coefficients length mismatch");
    }
    G2Point result;
    result.SetIdentity();
    for (std::size_t i = 0; i < shares.size(); ++i) {
        // The shares' points were checked when they were read; they go into the sum as they are.
        const ::bls::SignaturePtr& share = shares[i]->Sig();
        if (share == nullptr) return base::Failf("bls12381: invalid compressed G2 point");
        G2Point point;
        point.SetAffine(share->Point());
        result.Add(point.ScalarMult(lambdas[i]));
    }
    return std::make_shared<const Signature>(
        std::make_shared<const ::bls::Signature>(result.Affine()));
}

}  // namespace threshold::bls
