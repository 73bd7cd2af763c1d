#include "crypto/crypto.h"

#include <secp256k1_recovery.h>

#include <algorithm>
#include <span>

#include "base/secret.h"
#include "codec/endian.h"
#include "crypto/secp256k1/secp256.h"

namespace crypto {
namespace {

// Copied once from the curve record, which is complete before anything here runs.
const base::BigInt& secp256k1N() {
    static const base::BigInt n = secp256k1::S256().N;
    return n;
}

}  // namespace

PrivateKey::~PrivateKey() {
    auto& backend = D.backend();
    base::SecureZero(backend.limbs(), backend.size() * sizeof(*backend.limbs()));
}

base::Result<PrivateKey> ToECDSA(base::ByteView d) {
    PrivateKey key;
    const secp256k1::BitCurve& curve = secp256k1::S256();
    key.Public.Curve = &curve;
    if (8 * d.size() != static_cast<std::size_t>(curve.BitSize)) {
        return base::Failf("invalid length, need {} bits", curve.BitSize);
    }
    // Straight into D's protected limbs: no BigInt copy of the scalar on the way.
    boost::multiprecision::import_bits(key.D, d.begin(), d.end());
    if (key.D >= secp256k1N()) return base::Failf("invalid private key, >=N");
    if (key.D.sign() <= 0) return base::Failf("invalid private key, zero or negative");
    auto point = curve.ScalarBaseMult(d);
    if (!point) return base::Failf("invalid private key");
    key.Public.X = std::move(point->X);
    key.Public.Y = std::move(point->Y);
    return key;
}

base::Result<base::Bytes> Sign(base::ByteView digestHash, const PrivateKey& prv) {
    if (digestHash.size() != kDigestLength) {
        return base::Failf("hash is required to be exactly {} bytes ({})", kDigestLength,
                           digestHash.size());
    }
    base::SecretBytes seckey(std::max<std::size_t>(256 / 8, codec::BigEndianLen(prv.D)));
    codec::PutBigEndian(seckey.Span(), prv.D);
    return secp256k1::Sign(digestHash, seckey.View());
}

bool VerifyRecover(const base::Hash32& digest, base::ByteView sig, base::ByteView pubKey) {
    if (sig.size() != kSignatureLength || sig[kRecoveryIDOffset] > 1) return false;
    const secp256k1_context* ctx = secp256k1::Context();
    secp256k1_ecdsa_recoverable_signature rsig;
    secp256k1_ecdsa_signature plain;
    secp256k1_pubkey want, got;
    return secp256k1_ec_pubkey_parse(ctx, &want, pubKey.data(), pubKey.size()) == 1 &&
           secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, sig.data(),
                                                               sig[kRecoveryIDOffset]) == 1 &&
           secp256k1_ecdsa_signature_parse_compact(ctx, &plain, sig.data()) == 1 &&
           secp256k1_ecdsa_verify(ctx, &plain, digest.data(), &want) == 1 &&
           secp256k1_ecdsa_recover(ctx, &got, &rsig, digest.data()) == 1 &&
           secp256k1_ec_pubkey_cmp(ctx, &got, &want) == 0;
}

base::Address PubkeyToAddress(const PublicKey& p) {
    std::uint8_t xy[64];
    codec::PutBigEndian(std::span(xy, 32), p.X);
    codec::PutBigEndian(std::span(xy + 32, 32), p.Y);
    const base::Hash32 hash = Keccak256({base::ByteView(xy, sizeof xy)});
    base::Address addr;
    std::copy(hash.end() - addr.size(), hash.end(), addr.begin());
    return addr;
}

base::Bytes PaddedBigBytes(const base::BigInt& value, std::size_t n) {
    base::Bytes out(std::max(n, codec::BigEndianLen(value)));
    codec::PutBigEndian(out, value);
    return out;
}

}  // namespace crypto
