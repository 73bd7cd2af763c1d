#include <array>

#include "base/bytes.h"
#include "crypto/paillier/params.h"
#include "crypto/threshold/cmp/shamir_internal.h"

namespace threshold::cmp::detail {

namespace bn = crypto::bn;

bn::Secret Evaluate(const std::vector<bn::Secret>& coeffs, std::uint64_t x) {
    const bn::Int& q = crypto::paillier::CurveOrder();
    const bn::Int xv = bn::Int::FromU64(x);
    bn::Secret acc = bn::Secret::FromU64(0);
    for (std::size_t k = coeffs.size(); k-- > 0;)
        acc = bn::ModAdd(bn::ModMul(acc, xv, q), coeffs[k], q);
    return acc;
}

bool IsZero(const bn::Secret& s) {
    std::array<std::uint8_t, 32> b{};
    s.WriteFixed(b);
    std::uint8_t acc = 0;
    for (auto x : b)
        acc |= x;
    base::SecureZero(b.data(), b.size());
    return acc == 0;
}

}  // namespace threshold::cmp::detail
