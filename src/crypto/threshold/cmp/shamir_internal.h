#pragma once

#include <cstdint>
#include <vector>

#include "crypto/bn/bn.h"

// The secret polynomials the dealer and the key ceremony share out, mod the curve's order q.
namespace threshold::cmp::detail {

// f(x) for the coefficients a_0 … a_{t−1}, by Horner's rule mod q, in constant time in the
// coefficients.
crypto::bn::Secret Evaluate(const std::vector<crypto::bn::Secret>& coeffs, std::uint64_t x);

// s = 0 read through a wiped buffer, without a branch on s's bytes: no unwiped copy is left.
bool IsZero(const crypto::bn::Secret& s);

}  // namespace threshold::cmp::detail
