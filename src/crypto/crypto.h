#pragma once

#include <cstddef>

#include "base/bigint.h"
#include "base/bytes.h"
#include "base/error.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1/curve.h"

namespace crypto {

inline constexpr std::size_t kSignatureLength = 65;  // R ‖ S ‖ recovery id
inline constexpr std::size_t kRecoveryIDOffset = 64;
inline constexpr std::size_t kDigestLength = 32;

struct PublicKey {
    const secp256k1::BitCurve* Curve = nullptr;
    base::BigInt X;
    base::BigInt Y;
};

// A secp256k1 private key: the secret scalar D (1 ≤ D < N) and its public point D·G. Held in
// memory only, D on pages kept out of core dumps; D is overwritten when the record is
// destroyed.
struct PrivateKey {
    PublicKey Public;
    base::SecretBigInt D;

    PrivateKey() = default;
    PrivateKey(const PrivateKey&) = default;
    PrivateKey(PrivateKey&&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;
    PrivateKey& operator=(PrivateKey&&) = default;
    ~PrivateKey();
};

// Strict conversion of a 32-byte big-endian private key. Errors: "invalid length, need 256
// bits", "invalid private key, >=N", "invalid private key, zero or negative", "invalid
// private key".
[[nodiscard]] base::Result<PrivateKey> ToECDSA(base::ByteView d);

// The 65-byte recoverable signature of a 32-byte digest (see secp256k1::Sign; the recovery id
// is raw, 0 to 3). A digest of another length fails with "hash is required to be exactly 32
// bytes (n)"; errors of the curve layer come back unchanged. Safe for concurrent use.
[[nodiscard]] base::Result<base::Bytes> Sign(base::ByteView digestHash, const PrivateKey& prv);

// Whether sig (r ‖ s ‖ v, v the raw recovery id 0 or 1) is an ECDSA signature of digest, s in
// the lower half of the order, under pubKey (33-byte compressed or 65-byte uncompressed SEC1),
// and whether its recovery id recovers that key. The one check of a threshold signature:
// the protocol before it releases one, the co-signers on a peer's notice, the tests.
bool VerifyRecover(const base::Hash32& digest, base::ByteView sig, base::ByteView pubKey);

// The account address of a public key: the last 20 bytes of Keccak-256 of X ‖ Y.
base::Address PubkeyToAddress(const PublicKey& p);

// The integer's big-endian bytes in at least n bytes, zero-filled on the left; an integer
// of n bytes or more comes back in its minimal form.
base::Bytes PaddedBigBytes(const base::BigInt& value, std::size_t n);

}  // namespace crypto
