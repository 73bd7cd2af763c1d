#pragma once

#include <string_view>

namespace bls {

// Domain separation tag for hashing messages to G2: the basic scheme (no proof of
// possession), with public keys in G1 and signatures in G2.
inline constexpr std::string_view kDstSignature = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_";

}  // namespace bls
