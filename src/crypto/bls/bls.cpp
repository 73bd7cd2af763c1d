#include "crypto/bls/bls.h"

#include <algorithm>

#include "crypto/bls/ciphersuite.h"

namespace bls {

const base::Error ErrFailedPublicKeyDecompress =
    base::Error::Sentinel("couldn't decompress public key");
const base::Error ErrInvalidPublicKey = base::Error::Sentinel("invalid public key");
const base::Error ErrFailedSignatureDecompress =
    base::Error::Sentinel("couldn't decompress signature");
const base::Error ErrInvalidSignature = base::Error::Sentinel("invalid signature");
const base::Error ErrNoSignatures = base::Error::Sentinel("no signatures");
const base::Error ErrFailedSignatureAggregation =
    base::Error::Sentinel("couldn't aggregate signatures");
const base::Error ErrFailedSecretKeyDeserialize =
    base::Error::Sentinel("couldn't deserialize secret key");

SecretKey::~SecretKey() {
    base::SecureZero(&scalar_, sizeof scalar_);
}

base::Result<SecretKeyPtr> SecretKeyFromBytes(base::ByteView skBytes) {
    if (skBytes.size() != kSecretKeyLen ||
        std::all_of(skBytes.begin(), skBytes.end(), [](std::uint8_t b) { return b == 0; })) {
        return base::Fail(ErrFailedSecretKeyDeserialize);
    }
    blst_scalar scalar;
    blst_scalar_from_bendian(&scalar, skBytes.data());
    if (!blst_sk_check(&scalar)) {
        base::SecureZero(&scalar, sizeof scalar);
        return base::Fail(ErrFailedSecretKeyDeserialize);
    }
    auto sk = std::make_shared<const SecretKey>(scalar);
    base::SecureZero(&scalar, sizeof scalar);
    return sk;
}

base::Bytes SecretKeyToBytes(const SecretKey* sk) {
    if (sk == nullptr) return {};
    base::Bytes out(kSecretKeyLen);
    blst_bendian_from_scalar(out.data(), &sk->Scalar());
    return out;
}

base::Result<SignaturePtr> Sign(const SecretKey* sk, base::ByteView msg) {
    if (sk == nullptr) return base::Failf("nil secret key");
    blst_p2 hash;
    blst_hash_to_g2(&hash, msg.data(), msg.size(),
                    reinterpret_cast<const byte*>(kDstSignature.data()), kDstSignature.size(),
                    nullptr, 0);
    blst_p2_affine sig;
    blst_sign_pk2_in_g1(nullptr, &sig, &hash, &sk->Scalar());
    return std::make_shared<const Signature>(sig);
}

base::Bytes PublicKeyToCompressedBytes(const PublicKey* pk) {
    if (pk == nullptr) return {};
    base::Bytes out(kPublicKeyLen);
    blst_p1_affine_compress(out.data(), &pk->Point());
    return out;
}

base::Result<PublicKeyPtr> PublicKeyFromCompressedBytes(base::ByteView pkBytes) {
    blst_p1_affine point;
    if (pkBytes.size() != kPublicKeyLen ||
        blst_p1_uncompress(&point, pkBytes.data()) != BLST_SUCCESS) {
        return base::Fail(ErrFailedPublicKeyDecompress);
    }
    if (blst_p1_affine_is_inf(&point) || !blst_p1_affine_in_g1(&point)) {
        return base::Fail(ErrInvalidPublicKey);
    }
    return std::make_shared<const PublicKey>(point);
}

base::Bytes SignatureToBytes(const Signature* sig) {
    if (sig == nullptr) return {};
    base::Bytes out(kSignatureLen);
    blst_p2_affine_compress(out.data(), &sig->Point());
    return out;
}

base::Result<SignaturePtr> SignatureFromBytes(base::ByteView sigBytes) {
    blst_p2_affine point;
    if (sigBytes.size() != kSignatureLen ||
        blst_p2_uncompress(&point, sigBytes.data()) != BLST_SUCCESS) {
        return base::Fail(ErrFailedSignatureDecompress);
    }
    if (!blst_p2_affine_in_g2(&point)) return base::Fail(ErrInvalidSignature);
    return std::make_shared<const Signature>(point);
}

base::Result<SignaturePtr> AggregateSignatures(std::span<const SignaturePtr> sigs) {
    if (sigs.empty()) return base::Fail(ErrNoSignatures);
    blst_p2 sum;
    for (std::size_t i = 0; i < sigs.size(); ++i) {
        if (sigs[i] == nullptr || !blst_p2_affine_in_g2(&sigs[i]->Point())) {
            return base::Fail(ErrFailedSignatureAggregation);
        }
        if (i == 0) {
            blst_p2_from_affine(&sum, &sigs[i]->Point());
        } else {
            blst_p2_add_or_double_affine(&sum, &sum, &sigs[i]->Point());
        }
    }
    blst_p2_affine out;
    blst_p2_to_affine(&out, &sum);
    return std::make_shared<const Signature>(out);
}

}  // namespace bls
