#include "crypto/paillier/paillier.h"

#include <openssl/bn.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/paillier/encoding_internal.h"
#include "crypto/paillier/params.h"

namespace crypto::paillier {

const base::Error ErrInvalidKey = base::Error::Sentinel("invalid paillier key");
const base::Error ErrInvalidCiphertext = base::Error::Sentinel("invalid ciphertext");
const base::Error ErrInvalidEncoding = base::Error::Sentinel("invalid encoding");

namespace {

constexpr std::size_t kModulusBytes = kModulusBits / 8;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "paillier: %s\n", what);
    std::abort();
}

const bn::Int& one() {
    static const bn::Int v = bn::Int::FromU64(1);
    return v;
}

// (1 + N)^m mod N² = 1 + (m mod N) · N.
bn::Secret generatorPower(bn::CtArg m, const bn::Int& n) {
    return bn::Add(bn::Mul(bn::Mod(m, n), n), one());
}

}  // namespace

bool PublicKey::IsCiphertext(const bn::Int& c) const {
    return !c.IsZero() && bn::InRange(c, NSquared()) && bn::IsCoprime(c, N());
}

bool PublicKey::IsUnit(const bn::Int& r) const {
    return bn::IsUnit(r, N());
}

bn::Int PublicKey::GeneratorPower(const bn::Int& m) const {
    return bn::Mod(m, N()) * N() + one();
}

bn::Int PublicKey::Encrypt(bn::CtArg m, const bn::Secret& r) const {
    auto unit = bn::ModInverse(r, N());
    if (!unit) die("encryption randomness is not a unit");
    const bn::Secret rn = bn::ModExp(r, N(), n2_);
    return bn::ModMul(generatorPower(m, N()), rn, NSquared()).Reveal();
}

bn::Int PublicKey::Encrypt(bn::CtArg m, bn::Secret* r) const {
    bn::Secret fresh = bn::RandomUnit(N());
    bn::Int c = Encrypt(m, fresh);
    if (r) *r = std::move(fresh);
    return c;
}

bn::Int PublicKey::EncryptPublic(const bn::Int& m, const bn::Int& r) const {
    if (!IsUnit(r)) die("encryption randomness is not a unit");
    return bn::ModMul(GeneratorPower(m), *bn::ModExp(r, N(), n2_), NSquared());
}

bn::Int PublicKey::Add(const bn::Int& c1, const bn::Int& c2) const {
    return bn::ModMul(c1, c2, NSquared());
}

bn::Int PublicKey::ScalarMul(const bn::Int& c, const bn::Int& k) const {
    auto r = bn::ModExp(c, k, n2_);
    if (!r) die("scalar multiple of a non-ciphertext");
    return *r;
}

bn::Secret PublicKey::ScalarMul(const bn::Int& c, const bn::Secret& k) const {
    if (!bn::IsCoprime(c, N())) die("scalar multiple of a non-ciphertext");
    return bn::ModExpSigned(c, k, n2_);
}

base::Bytes PublicKey::Encode() const {
    base::Bytes out{detail::kEncodingVersion};
    detail::AppendField(out, N(), kModulusBytes);
    return out;
}

base::Result<PublicKey> NewPublicKey(const bn::Int& n) {
    if (n.IsNegative() || n.Bits() != kModulusBits) {
        return base::FailWrapf(ErrInvalidKey, "modulus of {} bits, want {}", n.Bits(),
                               kModulusBits);
    }
    if (!n.IsOdd()) return base::FailWrap(ErrInvalidKey, "even modulus");
    return PublicKey(bn::Modulus(n), bn::Modulus(n * n));
}

base::Result<PublicKey> DecodePublicKey(base::ByteView data) {
    detail::Reader r(data);
    if (auto v = r.Version(); !v) return base::FailWrap(std::move(v.error()), "paillier key");
    auto n = r.Field(kModulusBytes);
    if (!n) return base::FailWrap(std::move(n.error()), "paillier key");
    if (auto e = r.End(); !e) return base::FailWrap(std::move(e.error()), "paillier key");
    return NewPublicKey(*n);
}

CrtModulus::CrtModulus(const bn::Secret& p, const bn::Secret& q)
    : p_(p), q_(q), pm1_(bn::Sub(p, one())), qm1_(bn::Sub(q, one())) {
    auto inv = bn::ModInverse(q, p);
    if (!inv) die("key primes are not coprime");
    qInvP_ = std::move(*inv);
}

bn::Secret CrtModulus::Join(const bn::Secret& xp, const bn::Secret& xq) const {
    // x = xq + q · ((xp − xq) · q^-1 mod p).
    const bn::Secret& p = p_.Value();
    const bn::Secret& q = q_.Value();
    const bn::Secret h = bn::ModMul(bn::Sub(xp, xq), qInvP_, p);
    return bn::Add(xq, bn::Mul(h, q));
}

bn::Secret CrtModulus::Exp(bn::CtArg base, bn::CtArg exp) const {
    const bn::Secret xp = bn::ModExp(base, bn::Mod(exp, pm1_), p_);
    const bn::Secret xq = bn::ModExp(base, bn::Mod(exp, qm1_), q_);
    return Join(xp, xq);
}

PrivateKey::PrivateKey(PublicKey pub, bn::Secret p, bn::Secret q)
    : pub_(std::move(pub)),
      p_(std::move(p)),
      q_(std::move(q)),
      phi_(bn::Mul(bn::Sub(p_, one()), bn::Sub(q_, one()))),
      crt_(p_, q_),
      p2_(bn::Mul(p_, p_)),
      q2_(bn::Mul(q_, q_)) {
    // L_p((1 + N)^(p−1) mod p²) = (p − 1) q mod p, and likewise for q.
    auto hp = bn::ModInverse(bn::Mul(bn::Sub(p_, one()), q_), p_);
    auto hq = bn::ModInverse(bn::Mul(bn::Sub(q_, one()), p_), q_);
    if (!hp || !hq) die("key primes are not coprime");
    hp_ = std::move(*hp);
    hq_ = std::move(*hq);
    const bn::Int& n = pub_.N();
    nModP2Order_ = bn::Mod(n, bn::Mul(p_, bn::Sub(p_, one())));
    nModQ2Order_ = bn::Mod(n, bn::Mul(q_, bn::Sub(q_, one())));
    auto q2Inv = bn::ModInverse(q2_.Value(), p2_.Value());
    if (!q2Inv) die("key primes are not coprime");
    q2InvP2_ = std::move(*q2Inv);
}

bn::Int PrivateKey::Encrypt(bn::CtArg m, const bn::Secret& r) const {
    auto unit = bn::ModInverse(r, pub_.N());
    if (!unit) die("encryption randomness is not a unit");
    // r^N mod p² = r^(N mod p(p − 1)) mod p² for r prime to p, likewise mod q²; joined mod N²
    // as xq + q² · ((xp − xq) · q^-2 mod p²).
    const bn::Secret xp = bn::ModExp(r, nModP2Order_, p2_);
    const bn::Secret xq = bn::ModExp(r, nModQ2Order_, q2_);
    const bn::Secret h = bn::ModMul(bn::Sub(xp, xq), q2InvP2_, p2_.Value());
    const bn::Secret rn = bn::Add(xq, bn::Mul(h, q2_.Value()));
    return bn::ModMul(generatorPower(m, pub_.N()), rn, pub_.NSquared()).Reveal();
}

bn::Int PrivateKey::Encrypt(bn::CtArg m, bn::Secret* r) const {
    bn::Secret fresh = bn::RandomUnit(pub_.N());
    bn::Int c = Encrypt(m, fresh);
    if (r) *r = std::move(fresh);
    return c;
}

base::Result<bn::Secret> PrivateKey::Decrypt(const bn::Int& c) const {
    if (!pub_.IsCiphertext(c)) return base::Fail(ErrInvalidCiphertext);
    // m_p = L_p(c^(p−1) mod p²) · h_p mod p, L_p(x) = (x − 1) / p; then CRT.
    const bn::Secret xp = bn::ModExp(c, bn::Sub(p_, one()), p2_);
    const bn::Secret xq = bn::ModExp(c, bn::Sub(q_, one()), q2_);
    const bn::Secret mp = bn::ModMul(bn::Div(bn::Sub(xp, one()), p_), hp_, p_);
    const bn::Secret mq = bn::ModMul(bn::Div(bn::Sub(xq, one()), q_), hq_, q_);
    return crt_.Join(mp, mq);
}

base::Result<PrivateKey> NewPrivateKey(const bn::Secret& p, const bn::Secret& q) {
    const BIGNUM* pr = p.Raw();
    const BIGNUM* qr = q.Raw();
    if (BN_is_negative(pr) || BN_is_negative(qr) || BN_num_bits(pr) != kPrimeBits ||
        BN_num_bits(qr) != kPrimeBits) {
        return base::FailWrapf(ErrInvalidKey, "primes must have {} bits", kPrimeBits);
    }
    // p ≡ 3 (mod 4): the two low bits set.
    if (!BN_is_bit_set(pr, 0) || !BN_is_bit_set(pr, 1) || !BN_is_bit_set(qr, 0) ||
        !BN_is_bit_set(qr, 1)) {
        return base::FailWrap(ErrInvalidKey, "primes must be 3 mod 4");
    }
    if (BN_cmp(pr, qr) == 0) return base::FailWrap(ErrInvalidKey, "primes must differ");
    const bn::Int n = bn::Mul(p, q).Reveal();
    auto pub = NewPublicKey(n);
    if (!pub) return base::Fail(std::move(pub.error()));
    return PrivateKey(std::move(*pub), p, q);
}

base::Result<bn::Secret> GenerateSafePrime(int bits) {
    if (bits < 4) return base::Failf("safe prime of {} bits", bits);
    bn::Secret p;
    BN_CTX* ctx = BN_CTX_secure_new();
    if (!ctx) die("out of memory");
    for (;;) {
        if (BN_generate_prime_ex2(p.Raw(), bits, 1, nullptr, nullptr, nullptr, ctx) != 1) {
            BN_CTX_free(ctx);
            return base::Failf("generate safe prime failed");
        }
        if (BN_num_bits(p.Raw()) == bits && BN_is_bit_set(p.Raw(), 1)) break;
    }
    BN_CTX_free(ctx);
    return p;
}

base::Result<PrivateKey> GeneratePrivateKey() {
    for (;;) {
        auto p = GenerateSafePrime(kPrimeBits);
        if (!p) return base::FailWrap(std::move(p.error()), "paillier key");
        auto q = GenerateSafePrime(kPrimeBits);
        if (!q) return base::FailWrap(std::move(q.error()), "paillier key");
        auto key = NewPrivateKey(*p, *q);
        // Two primes of kPrimeBits bits may give a product one bit short; draw again.
        if (key) return key;
    }
}

}  // namespace crypto::paillier
