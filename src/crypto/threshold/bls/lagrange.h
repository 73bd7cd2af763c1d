#pragma once

#include <blst.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/threshold/bls/scheme.h"

namespace threshold::bls {

// The Lagrange basis at zero over the evaluation points, in the scalar field of order r:
// λi = ∏ xj / (xj − xi) over j ≠ i, so that Σ λi·f(xi) = f(0) for any f of degree below the
// number of points. A repeated point makes its denominators zero, and zero inverts to zero.
std::vector<blst_fr> ComputeLagrangeCoefficients(std::span<const std::uint64_t> points);

// Constant-time comparison with one.
bool IsScalarOne(const blst_fr& s);

// Σ λi·σi over G2, read back as a signature.
[[nodiscard]] base::Result<std::shared_ptr<const Signature>> AggregateWithLagrange(
    std::span<const std::shared_ptr<const SignatureShare>> shares,
    std::span<const blst_fr> lambdas);

}  // namespace threshold::bls
