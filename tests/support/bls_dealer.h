#pragma once

// A trusted dealer for tests of threshold BLS: a random polynomial f of degree t−1 over the
// scalar field of order r, with party i's share f(i + 1) written in the 132-byte share form.
// Header-only so that only the tests that link blst need it.

#include <blst.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/bytes.h"

namespace testsupport {

struct DealtBLS {
    base::Bytes GroupSecret;          // f(0), 32 bytes big-endian
    base::Bytes GroupKey;             // 48 bytes compressed G1
    std::vector<base::Bytes> Shares;  // 132 bytes each, party i at position i
};

// The compressed public key of a 32-byte big-endian secret.
inline base::Bytes BLSPublicKeyOf(const base::Bytes& secret) {
    blst_scalar sk;
    blst_scalar_from_bendian(&sk, secret.data());
    blst_p1 pk;
    blst_sk_to_pk_in_g1(&pk, &sk);
    base::Bytes out(48);
    blst_p1_compress(out.data(), &pk);
    return out;
}

inline base::Bytes BLSScalarBytes(const blst_fr& v) {
    blst_scalar s;
    blst_scalar_from_fr(&s, &v);
    base::Bytes out(32);
    blst_bendian_from_scalar(out.data(), &s);
    return out;
}

// One share in the 132-byte form from its parts.
inline base::Bytes BLSShareBytes(const base::Bytes& secret,
                                 const base::Bytes& groupKey,
                                 int index,
                                 int threshold,
                                 int totalParties) {
    base::Bytes out = secret;
    const base::Bytes pub = BLSPublicKeyOf(secret);
    out.insert(out.end(), pub.begin(), pub.end());
    out.insert(out.end(), groupKey.begin(), groupKey.end());
    out.push_back(static_cast<std::uint8_t>(index));
    out.push_back(static_cast<std::uint8_t>(threshold));
    out.push_back(static_cast<std::uint8_t>(totalParties >> 8));
    out.push_back(static_cast<std::uint8_t>(totalParties));
    return out;
}

inline DealtBLS DealBLS(int threshold, int totalParties, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<blst_fr> coeffs(static_cast<std::size_t>(threshold));
    for (auto& c : coeffs) {
        std::uint8_t wide[64];
        for (auto& b : wide)
            b = static_cast<std::uint8_t>(rng());
        blst_scalar s;
        blst_scalar_from_le_bytes(&s, wide, sizeof wide);
        blst_fr_from_scalar(&c, &s);
    }
    auto eval = [&](std::uint64_t x) {
        const std::uint64_t limbs[4] = {x, 0, 0, 0};
        blst_fr fx;
        blst_fr_from_uint64(&fx, limbs);
        blst_fr acc = coeffs.back();
        for (std::size_t k = coeffs.size() - 1; k-- > 0;) {
            blst_fr_mul(&acc, &acc, &fx);
            blst_fr_add(&acc, &acc, &coeffs[k]);
        }
        return acc;
    };
    DealtBLS out;
    out.GroupSecret = BLSScalarBytes(coeffs[0]);
    out.GroupKey = BLSPublicKeyOf(out.GroupSecret);
    for (int i = 0; i < totalParties; ++i) {
        out.Shares.push_back(BLSShareBytes(BLSScalarBytes(eval(static_cast<std::uint64_t>(i) + 1)),
                                           out.GroupKey, i, threshold, totalParties));
    }
    return out;
}

}  // namespace testsupport
