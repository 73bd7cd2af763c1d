#pragma once

#include <blst.h>

#include <cstddef>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

// Plain BLS signatures over BLS12-381 with public keys in G1 and signatures in G2, on blst.
// Every operation is a pure function of its inputs; keys and signatures are immutable and
// shared by reference, so any number of threads may use them at once.
namespace bls {

inline constexpr std::size_t kSecretKeyLen = 32;
inline constexpr std::size_t kPublicKeyLen = 48;
inline constexpr std::size_t kSignatureLen = 96;

extern const base::Error ErrFailedPublicKeyDecompress;
extern const base::Error ErrInvalidPublicKey;
extern const base::Error ErrFailedSignatureDecompress;
extern const base::Error ErrInvalidSignature;
extern const base::Error ErrNoSignatures;
extern const base::Error ErrFailedSignatureAggregation;
extern const base::Error ErrFailedSecretKeyDeserialize;

// A scalar below the group order r; zeroed when the key is destroyed.
class SecretKey {
public:
    explicit SecretKey(const blst_scalar& scalar) : scalar_(scalar) {}
    ~SecretKey();
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    const blst_scalar& Scalar() const { return scalar_; }

private:
    blst_scalar scalar_;
};

// An affine G1 point.
class PublicKey {
public:
    explicit PublicKey(const blst_p1_affine& point) : point_(point) {}
    const blst_p1_affine& Point() const { return point_; }

private:
    blst_p1_affine point_;
};

// An affine G2 point.
class Signature {
public:
    explicit Signature(const blst_p2_affine& point) : point_(point) {}
    const blst_p2_affine& Point() const { return point_; }

private:
    blst_p2_affine point_;
};

using SecretKeyPtr = std::shared_ptr<const SecretKey>;
using PublicKeyPtr = std::shared_ptr<const PublicKey>;
using SignaturePtr = std::shared_ptr<const Signature>;

// 32 big-endian bytes of a scalar in [1, r); anything else is ErrFailedSecretKeyDeserialize.
[[nodiscard]] base::Result<SecretKeyPtr> SecretKeyFromBytes(base::ByteView skBytes);
// The 32-byte big-endian scalar; empty for an absent key.
base::Bytes SecretKeyToBytes(const SecretKey* sk);

// Deterministic signature of msg hashed to G2 under kDstSignature; fails only for an absent
// key ("nil secret key").
[[nodiscard]] base::Result<SignaturePtr> Sign(const SecretKey* sk, base::ByteView msg);

// 48 compressed bytes; empty for an absent key.
base::Bytes PublicKeyToCompressedBytes(const PublicKey* pk);
// Refuses anything but a compressed G1 point of the prime-order subgroup other than infinity.
[[nodiscard]] base::Result<PublicKeyPtr> PublicKeyFromCompressedBytes(base::ByteView pkBytes);

// 96 compressed bytes; empty for an absent signature.
base::Bytes SignatureToBytes(const Signature* sig);
// Refuses anything but a compressed G2 point of the prime-order subgroup; infinity is accepted.
[[nodiscard]] base::Result<SignaturePtr> SignatureFromBytes(base::ByteView sigBytes);

// The plain group sum of the signatures, unweighted.
[[nodiscard]] base::Result<SignaturePtr> AggregateSignatures(std::span<const SignaturePtr> sigs);

}  // namespace bls
