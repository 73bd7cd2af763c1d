#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "crypto/bn/bn.h"

// Paillier encryption over N = pq, p and q safe primes with p ≡ q ≡ 3 (mod 4), and generator
// 1 + N: Enc(m; r) = (1 + N)^m · r^N mod N².
namespace crypto::paillier {

extern const base::Error ErrInvalidKey;         // "invalid paillier key"
extern const base::Error ErrInvalidCiphertext;  // "invalid ciphertext"
extern const base::Error ErrInvalidEncoding;    // "invalid encoding"

class PublicKey {
public:
    const bn::Int& N() const { return n_.Value(); }
    const bn::Modulus& NModulus() const { return n_; }
    const bn::Int& NSquared() const { return n2_.Value(); }
    const bn::Modulus& N2Modulus() const { return n2_; }

    // 0 < c < N² and gcd(c, N) = 1: the check before any peer's ciphertext is used.
    bool IsCiphertext(const bn::Int& c) const;
    // 0 < r < N and gcd(r, N) = 1: the randomness of a ciphertext.
    bool IsUnit(const bn::Int& r) const;

    // Enc(m; r) for a secret m of either sign (taken mod N) and a secret r in Z*_N; an r outside
    // Z*_N is a programming error and aborts. Constant time in m and r.
    bn::Int Encrypt(bn::CtArg m, const bn::Secret& r) const;
    // Enc(m; r) with r drawn here, handed back through r when asked for.
    bn::Int Encrypt(bn::CtArg m, bn::Secret* r = nullptr) const;
    // (1 + N)^m mod N² = 1 + (m mod N) · N for a public m of either sign: the generator's power
    // of a verifier's Paillier equation.
    bn::Int GeneratorPower(const bn::Int& m) const;
    // Enc(m; r) of public values, as a verifier recomputes one; r must pass IsUnit (aborts
    // otherwise). Variable time.
    bn::Int EncryptPublic(const bn::Int& m, const bn::Int& r) const;

    // Enc(a + b) from Enc(a) and Enc(b): c1 · c2 mod N².
    bn::Int Add(const bn::Int& c1, const bn::Int& c2) const;
    // Enc(k · a) from Enc(a) for a public k of either sign; c must pass IsCiphertext (aborts
    // otherwise). Variable time.
    bn::Int ScalarMul(const bn::Int& c, const bn::Int& k) const;
    // The same for a secret k of either sign, in constant time in k; the result stays secret
    // until the caller blinds and reveals it.
    bn::Secret ScalarMul(const bn::Int& c, const bn::Secret& k) const;

    // Version 1: 01 ‖ u32 length (384) ‖ N big-endian.
    base::Bytes Encode() const;

private:
    friend base::Result<PublicKey> NewPublicKey(const bn::Int& n);
    PublicKey(bn::Modulus n, bn::Modulus n2) : n_(std::move(n)), n2_(std::move(n2)) {}
    bn::Modulus n_;
    bn::Modulus n2_;
};

// A public key for N, which must be odd and exactly kModulusBits long (ErrInvalidKey). That N
// is a product of two safe primes is what the modulus proof shows, not what this checks.
[[nodiscard]] base::Result<PublicKey> NewPublicKey(const bn::Int& n);
// Reads PublicKey::Encode's bytes, all of them and nothing more (ErrInvalidEncoding), then
// checks the key as NewPublicKey does.
[[nodiscard]] base::Result<PublicKey> DecodePublicKey(base::ByteView data);

// Arithmetic mod N = pq by its two prime factors, for the holder of the factors.
class CrtModulus {
public:
    CrtModulus(const bn::Secret& p, const bn::Secret& q);
    const bn::SecretModulus& P() const { return p_; }
    const bn::SecretModulus& Q() const { return q_; }
    // The value mod N of the residues xp mod p and xq mod q.
    bn::Secret Join(const bn::Secret& xp, const bn::Secret& xq) const;
    // base^exp mod N for exp >= 0 and a base prime to N (else the result is meaningless), as
    // base^(exp mod (p − 1)) mod p and likewise mod q, joined: about a quarter of the work of a
    // full-size exponentiation. Constant time.
    bn::Secret Exp(bn::CtArg base, bn::CtArg exp) const;

private:
    bn::SecretModulus p_, q_;
    bn::Secret pm1_, qm1_;  // p − 1, q − 1
    bn::Secret qInvP_;      // q^-1 mod p
};

class PrivateKey {
public:
    const PublicKey& Public() const { return pub_; }
    const bn::Secret& P() const { return p_; }
    const bn::Secret& Q() const { return q_; }
    // φ(N) = (p − 1)(q − 1).
    const bn::Secret& Phi() const { return phi_; }
    const CrtModulus& Crt() const { return crt_; }

    // Enc(m; r) under this key's own public key, as PublicKey::Encrypt gives it, with r^N
    // computed by CRT over p² and q² (about half the work); same contract, constant time in m,
    // r and the factors.
    bn::Int Encrypt(bn::CtArg m, const bn::Secret& r) const;
    // The same with r drawn here, handed back through r when asked for.
    bn::Int Encrypt(bn::CtArg m, bn::Secret* r = nullptr) const;

    // The plaintext in [0, N) of a ciphertext, by CRT over p² and q² in constant time;
    // ErrInvalidCiphertext when c fails IsCiphertext.
    [[nodiscard]] base::Result<bn::Secret> Decrypt(const bn::Int& c) const;

private:
    friend base::Result<PrivateKey> NewPrivateKey(const bn::Secret& p, const bn::Secret& q);
    PrivateKey(PublicKey pub, bn::Secret p, bn::Secret q);
    PublicKey pub_;
    bn::Secret p_, q_, phi_;
    CrtModulus crt_;
    bn::SecretModulus p2_, q2_;
    bn::Secret hp_, hq_;  // ((p − 1) q)^-1 mod p and ((q − 1) p)^-1 mod q
    // N mod p(p − 1) and N mod q(q − 1), the exponents of r^N mod p² and mod q²; q^-2 mod p².
    bn::Secret nModP2Order_, nModQ2Order_, q2InvP2_;
};

// A key from two distinct primes p ≡ q ≡ 3 (mod 4) of kPrimeBits bits whose product has
// kModulusBits bits (ErrInvalidKey otherwise). Primality and safety are not re-tested here:
// the primes come from GenerateSafePrime or from storage this node wrote.
[[nodiscard]] base::Result<PrivateKey> NewPrivateKey(const bn::Secret& p, const bn::Secret& q);
// A fresh key from two new safe primes; takes seconds to minutes.
[[nodiscard]] base::Result<PrivateKey> GeneratePrivateKey();

// A safe prime p = 2p′ + 1 of exactly bits bits with p ≡ 3 (mod 4) (any safe prime above 7 is).
[[nodiscard]] base::Result<bn::Secret> GenerateSafePrime(int bits);

}  // namespace crypto::paillier
